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

// A job's token follows its run's: the run's cancel reaches every job, a job's own (one port
// pulled) no other. A token made to follow after the raise is raised at once; one that follows
// only from now on (the end of an upgrade) waits for a further cancel.
TEST(CancelToken, AFollowerIsRaisedWithWhatItFollowsAndNeverTheOtherWay) {
    CancelToken run;
    const CancelToken job = run.Follow();
    const CancelToken other = run.Follow();
    const CancelToken ofJob = job.Follow();
    const CancelToken fromNow = run.FollowFromNow();
    job.Cancel();
    EXPECT_TRUE(job.IsCancelled());
    EXPECT_TRUE(ofJob.IsCancelled());
    EXPECT_FALSE(run.IsCancelled());
    EXPECT_FALSE(other.IsCancelled());
    EXPECT_FALSE(fromNow.IsCancelled());
    // Heard by a wait on another thread: the wait has no other way to end.
    std::thread waiter([&] { EXPECT_TRUE(other.Follow().WaitFor(1u << 30)); });
    std::this_thread::sleep_for(20ms);
    run.Cancel();
    waiter.join();
    for (const CancelToken& t : {run, other, fromNow}) EXPECT_TRUE(t.IsCancelled());
    const CancelToken late = run.Follow();
    const CancelToken lateFromNow = run.FollowFromNow();
    EXPECT_TRUE(late.IsCancelled());
    EXPECT_TRUE(late.WaitFor(1u << 30));
    EXPECT_FALSE(lateFromNow.IsCancelled());
    run.Cancel();
    EXPECT_TRUE(lateFromNow.IsCancelled());
    EXPECT_TRUE(run.SameAs(CancelToken(run)));
    EXPECT_FALSE(run.SameAs(late));
}

class CancelStaysSet : public PortMapFixture {};

TEST_F(CancelStaysSet, OpeningOrFindingNeverClearsTheRunsCancel) {
    struct Case {
        const char* what;
        std::function<std::unique_ptr<CUsbDevInterface>()> make;
        std::function<std::shared_ptr<sim::SimDevice>()> device;
        bool find;            // opened by FindDevice rather than OpenPort
        int erasedCancelled;  // EraseFlash's cancelled result
    } cases[] = {
        {"first generation, OpenPort", [] { return std::make_unique<CSTM32Dev>(); },
         [] {
             return std::make_shared<sim::FirstGenDevice>(sim::FirstGenDevice::Options{"RK110", 0});
         },
         false, 0},
        {"new generation, OpenPort", [] { return std::make_unique<CSTM32DevNew>(); },
         [] { return std::make_shared<sim::NewGenDevice>(sim::NewGenDevice::Options{}); }, false,
         1},
        {"programmer, OpenPort", [] { return std::make_unique<CSTM32DevKora>(); },
         [] { return ProgrammerInLoader(); }, false, 1},
        {"programmer, FindDevice", [] { return std::make_unique<CSTM32DevKora>(); },
         [] { return ProgrammerInLoader(); }, true, 1},
    };
    int number = 3;
    for (const auto& c : cases) {
        auto& link = Plug(c.device(), number, platform::PortMap::Group::Cdc, 0, /*record=*/true);
        auto dev = c.make();
        // The device reads a job's token, which follows the run's.
        CancelToken run;
        dev->CancelRequested = run.Follow();
        run.Cancel();
        if (c.find) {
            dev->FindDevice("KORA");
        } else {
            EXPECT_TRUE(dev->OpenPort(number)) << c.what;  // the open itself still works
        }
        EXPECT_TRUE(run.IsCancelled()) << c.what;
        EXPECT_TRUE(dev->CancelRequested.IsCancelled()) << c.what;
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
        dev.CancelRequested.Cancel();
    });
    const int found = dev.FindDevice("");
    canceller.join();
    EXPECT_NE(found, 0);
    EXPECT_TRUE(dev.CancelRequested.IsCancelled());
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
    dev.CancelRequested.Cancel();
    EXPECT_TRUE(dev.EndUpgrade());
    EXPECT_TRUE(loader->UpgradeEnded());
    EXPECT_TRUE(dev.CancelRequested.IsCancelled());
    // The programmer's own ClosePort breaks off an operation; the next open ends that, but not
    // a cancel of the run, which the close never raises.
    auto programmer = ProgrammerInLoader();
    auto& link = Plug(programmer, 4, platform::PortMap::Group::Cdc, 0, /*record=*/true);
    CSTM32DevKora kora;
    ASSERT_TRUE(kora.OpenPort(4));
    kora.ClosePort();
    EXPECT_FALSE(kora.CancelRequested.IsCancelled());
    EXPECT_EQ(kora.EraseFlash(), 1);
    EXPECT_EQ(CountFrames(link.Recorded()), 0);
    ASSERT_TRUE(kora.OpenPort(4));
    EXPECT_TRUE(kora.ReadRegionTable(kora.RegionTable()));
    const int asked = CountFrames(link.Recorded());
    EXPECT_GT(asked, 0);
    kora.CancelRequested.Cancel();
    kora.ClosePort();
    ASSERT_TRUE(kora.OpenPort(4));
    EXPECT_EQ(kora.EraseFlash(), 1);
    EXPECT_EQ(CountFrames(link.Recorded()), asked);
}

}  // namespace
}  // namespace kestrix::test
