// A cancel the run has set stays set: no open, search or reconnect of the device object takes
// it back, so a cancelled run can never go on to erase the handheld.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "NewGenUpgrade.h"
#include "SimFixtures.h"
#include "core/device/STM32Dev.h"
#include "core/device/STM32DevKora.h"
#include "core/device/STM32DevNew.h"
#include "sim/lib/FirstGenDevice.h"
#include "sim/lib/NewGenDevice.h"
#include "sim/lib/ProgrammerDevice.h"

namespace kestrix::test {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<sim::ProgrammerDevice> ProgrammerInLoader() {
    sim::ProgrammerDevice::Options options;
    options.startInLoader = true;
    return std::make_shared<sim::ProgrammerDevice>(options);
}

class CancelStaysSet : public PortMapFixture {};

TEST_F(CancelStaysSet, OpeningOrFindingNeverClearsTheRunsCancel) {
    struct Case {
        const char* what;
        std::function<std::unique_ptr<CUsbDevInterface>()> make;
        std::function<std::shared_ptr<sim::SimDevice>()> device;
        bool find;           // opened by FindDevice rather than OpenPort
        int erasedCancelled;  // EraseFlash's cancelled result
    } cases[] = {
        {"first generation, OpenPort", [] { return std::make_unique<CSTM32Dev>(); },
         [] { return std::make_shared<sim::FirstGenDevice>(sim::FirstGenDevice::Options{"RK110", 0}); },
         false, 0},
        {"new generation, OpenPort", [] { return std::make_unique<CSTM32DevNew>(); },
         [] { return std::make_shared<sim::NewGenDevice>(sim::NewGenDevice::Options{}); }, false, 1},
        {"programmer, OpenPort", [] { return std::make_unique<CSTM32DevKora>(); },
         [] { return ProgrammerInLoader(); }, false, 1},
        {"programmer, FindDevice", [] { return std::make_unique<CSTM32DevKora>(); },
         [] { return ProgrammerInLoader(); }, true, 1},
    };
    int number = 3;
    for (const auto& c : cases) {
        auto& link = Plug(c.device(), number, platform::PortMap::Group::Cdc, 0, /*record=*/true);
        auto dev = c.make();
        dev->CancelRequested = true;
        if (c.find) {
            dev->FindDevice("KORA");
        } else {
            EXPECT_TRUE(dev->OpenPort(number)) << c.what;  // the open itself still works
        }
        EXPECT_TRUE(dev->CancelRequested) << c.what;
        EXPECT_EQ(dev->EraseFlash(), c.erasedCancelled) << c.what;
        EXPECT_TRUE(link.Recorded().empty()) << c.what;  // nothing went out, no erase above all
        dev->ClosePort();
        link.Stop();
        ++number;
    }
}

// The programmer behind a silent first port: the cancel comes while that port is probed. The
// search must not clear it when it opens the next port, where the programmer's loader waits.
TEST_F(CancelStaysSet, ACancelDuringTheSearchIsNotUndoneByTheNextPort) {
    Plug(std::make_shared<ScriptedDevice>(), 3);  // answers nothing
    auto programmer = ProgrammerInLoader();
    auto& link = Plug(programmer, 4, platform::PortMap::Group::Cdc, 0, /*record=*/true);
    CSTM32DevKora dev;
    dev.SetDevType(12);
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        dev.CancelRequested = true;
    });
    const int found = dev.FindDevice("");
    canceller.join();
    EXPECT_NE(found, 0);
    EXPECT_TRUE(dev.CancelRequested);
    // What the run would do next changes nothing on the device.
    EXPECT_NE(dev.RestartToLoader(200), 0);
    EXPECT_FALSE(dev.ReadRegionTable(dev.RegionTable()));
    EXPECT_EQ(dev.EraseFlash(), 1);
    EXPECT_EQ(CountFrames(link.Recorded()), 0);
}

TEST_F(CancelStaysSet, TheEndOfAnUpgradeStillGoesOutAndTheObjectStaysCancelled) {
    auto loader = std::make_shared<sim::NewGenDevice>(sim::NewGenDevice::Options{});
    Plug(loader, 3);
    CSTM32DevNew dev;
    ASSERT_TRUE(dev.OpenPort(3));
    dev.CancelRequested = true;
    EXPECT_TRUE(dev.EndUpgrade());
    EXPECT_TRUE(loader->UpgradeEnded());
    EXPECT_TRUE(dev.CancelRequested);
    // The programmer's own ClosePort breaks off an operation; the next open ends that, but not
    // a cancel of the run.
    auto programmer = ProgrammerInLoader();
    Plug(programmer, 4);
    CSTM32DevKora kora;
    ASSERT_TRUE(kora.OpenPort(4));
    kora.ClosePort();
    EXPECT_TRUE(kora.CancelRequested);
    ASSERT_TRUE(kora.OpenPort(4));
    EXPECT_FALSE(kora.CancelRequested);
    kora.CancelRequested = true;
    kora.ClosePort();
    ASSERT_TRUE(kora.OpenPort(4));
    EXPECT_TRUE(kora.CancelRequested);
}

}  // namespace
}  // namespace kestrix::test
