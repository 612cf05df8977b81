#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "NewGenUpgrade.h"
#include "SimFixtures.h"
#include "core/device/NewGenProtocol.h"
#include "core/device/STM32DevKora.h"
#include "core/device/STM32DevNew.h"
#include "sim/lib/NewGenDevice.h"
#include "sim/lib/ProgrammerDevice.h"

namespace kestrix::test {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<sim::ProgrammerDevice> Programmer(bool inLoader, sim::Faults faults = {},
                                                  int downMs = 300) {
    sim::ProgrammerDevice::Options options;
    options.startInLoader = inLoader;
    options.loader.reenumerateDownMs = downMs;
    return std::make_shared<sim::ProgrammerDevice>(options, faults);
}

// Records the reply time-out each exchange waits with, around the real primitive.
template <typename Dev>
class TimeoutSpy : public Dev {
  public:
    std::vector<uint32_t> timeouts;

  protected:
    int ReceiveFrame(uint8_t* buffer, uint8_t command, uint32_t timeoutMs) override {
        timeouts.push_back(timeoutMs);
        return Dev::ReceiveFrame(buffer, command, timeoutMs);
    }
};

// A link whose driver takes only half of a write that starts a frame, as a full queue does: the
// rest must follow, and the frame must reach the handheld once.
template <typename Dev>
class ShortWriteLink : public Dev {
  public:
    int shortWrites = 0;

  protected:
    int TransportWrite(const uint8_t* data, uint32_t length) override {
        const bool frameStart = length > 4 && data[0] == newgen::kFrameHead[0] &&
                                data[1] == newgen::kFrameHead[1] &&
                                data[2] == newgen::kFrameHead[2];
        if (!frameStart) return Dev::TransportWrite(data, length);
        ++shortWrites;
        return Dev::TransportWrite(data, length / 2);
    }
};

class ProgrammerTest : public PortMapFixture {};

TEST_F(ProgrammerTest, FindDeviceTakesAnyModelWithTheProgrammerCode) {
    Plug(Programmer(/*inLoader=*/true), 3);
    CSTM32DevKora dev;
    EXPECT_EQ(dev.FindDevice("ignored"), 0);
    EXPECT_EQ(dev.DevName(), "KORA002");  // the model the device reported
    EXPECT_EQ(dev.PortNumber(), 3);
    EXPECT_TRUE(dev.IsPortOpen());
}

TEST_F(ProgrammerTest, FindDeviceClosesAnotherModelAndTriesTheNextPort) {
    sim::NewGenDevice::Options other;
    other.ident = "PQ370|1";
    Plug(std::make_shared<sim::NewGenDevice>(other), 3);
    Plug(Programmer(true), 4);
    CSTM32DevKora dev;
    EXPECT_EQ(dev.FindDevice(""), 0);
    EXPECT_EQ(dev.PortNumber(), 4);
    CComPort first;
    EXPECT_TRUE(first.Open(3, 115200));  // released: ports open exclusively
}

TEST_F(ProgrammerTest, TheApplicationIsNotTheProgrammerUntilItSwitches) {
    auto sim = Programmer(/*inLoader=*/false);
    Plug(sim, 3);
    CSTM32DevKora dev;
    EXPECT_EQ(dev.FindDevice(""), 2);
    EXPECT_EQ(dev.DevName(), "");
    EXPECT_FALSE(dev.IsPortOpen());
    // The application does not take loader commands.
    ASSERT_TRUE(dev.OpenPort(3));
    EXPECT_EQ(dev.EraseFlash(), 1);
}

TEST_F(ProgrammerTest, AnApplicationFoundByFindDeviceIsRestartedIntoItsLoader) {
    // What the download dialog does when FindDevice gives 2 for a programmer.
    auto sim = Programmer(/*inLoader=*/false);
    Plug(sim, 5);
    CSTM32DevKora dev;
    ASSERT_EQ(dev.FindDevice("KORA002"), 2);
    EXPECT_FALSE(dev.IsPortOpen());
    EXPECT_EQ(dev.RestartToLoader(200), 0);
    EXPECT_EQ(dev.WaitLoaderReady(), 0);
    EXPECT_TRUE(sim->InLoader());
    EXPECT_EQ(dev.FindDevice("KORA002"), 0);
    EXPECT_EQ(dev.DevName(), "KORA002");
    EXPECT_EQ(dev.PortNumber(), 5);
}

TEST_F(ProgrammerTest, ErasesAndWritesWithTheProgrammersTimeouts) {
    auto sim = Programmer(true);
    Plug(sim, 3);
    const Bytes image = PatternImage(256);
    TimeoutSpy<CSTM32DevKora> kora;
    TimeoutSpy<CSTM32DevNew> newGen;
    for (CSTM32DevNew* dev : std::vector<CSTM32DevNew*>{&kora, &newGen}) {
        ASSERT_TRUE(dev->OpenPort(3));
        ASSERT_EQ(dev->EraseFlash(), 0);
        ASSERT_EQ(dev->WriteFlashBlock(image.data(), 128, 0, 0), 0);
        dev->ClosePort();
    }
    EXPECT_EQ(kora.timeouts, (std::vector<uint32_t>{20000, 10000}));
    EXPECT_EQ(newGen.timeouts, (std::vector<uint32_t>{80000, 1500}));
}

TEST_F(ProgrammerTest, ASlowBlockAnswerIsWaitedFor) {
    sim::Faults faults;
    faults.rules.push_back({newgen::kCmdWriteBlock, 0, sim::FaultAction::Delay, 2000});
    auto sim = Programmer(true, faults);
    auto& link = Plug(sim, 3, platform::PortMap::Group::Cdc, 0, /*record=*/true);
    CSTM32DevKora dev;
    ASSERT_TRUE(dev.OpenPort(3));
    ASSERT_EQ(dev.EraseFlash(), 0);
    const Bytes image = PatternImage(128);
    EXPECT_EQ(dev.WriteFlashBlock(image.data(), 128, 0, 0), 0);
    EXPECT_EQ(CountFrames(link.Recorded()), 2);  // one attempt each
}

TEST_F(ProgrammerTest, AShortWriteIsFollowedByItsRemainderOnly) {
    auto sim = Programmer(true);
    auto& link = Plug(sim, 3, platform::PortMap::Group::Cdc, 0, /*record=*/true);
    ShortWriteLink<CSTM32DevKora> dev;
    ASSERT_TRUE(dev.OpenPort(3));
    ASSERT_EQ(dev.EraseFlash(), 0);
    const Bytes image = PatternImage(256);
    EXPECT_EQ(dev.WriteFlashBlock(image.data(), 128, 0, 0), 0);
    EXPECT_EQ(dev.WriteFlashBlock(image.data(), 128, 128, 1), 0);
    EXPECT_EQ(dev.shortWrites, 3);
    EXPECT_EQ(CountFrames(link.Recorded()), 3);  // erase and two blocks, each whole and once
}

TEST_F(ProgrammerTest, ClosePortCancelsButEndUpgradeStillReachesTheDevice) {
    auto sim = Programmer(true);
    auto& link = Plug(sim, 3, platform::PortMap::Group::Cdc, 0, /*record=*/true);
    CSTM32DevKora dev;
    ASSERT_TRUE(dev.OpenPort(3));
    EXPECT_TRUE(dev.ClosePort());
    // The close breaks off what runs; the run itself is not cancelled by it.
    EXPECT_FALSE(dev.CancelRequested.IsCancelled());
    const Bytes image = PatternImage(128);
    // Operations that test for a cancel before sending end cancelled, with nothing sent.
    EXPECT_EQ(dev.EraseFlash(), 1);
    EXPECT_EQ(dev.WriteFlashBlock(image.data(), 128, 0, 0), 1);
    EXPECT_EQ(dev.CheckImage(image.data(), 128), 1);
    EXPECT_EQ(CountFrames(link.Recorded()), 0);
    // The end of the upgrade sets the break-off aside, and its send reopens the port by number.
    EXPECT_TRUE(dev.EndUpgrade());
    EXPECT_TRUE(sim->UpgradeEnded());
    EXPECT_TRUE(dev.IsPortOpen());
    EXPECT_EQ(dev.PortNumber(), 3);
}

TEST_F(ProgrammerTest, NoIdTableAndNoRegionSelection) {
    auto sim = Programmer(true);
    auto& link = Plug(sim, 3, platform::PortMap::Group::Cdc, 0, /*record=*/true);
    CSTM32DevKora dev;
    ASSERT_TRUE(dev.OpenPort(3));
    std::array<std::string, 7> texts;
    EXPECT_TRUE(dev.ReadIdTable(texts));
    dev.SetUpdateKind(2);
    EXPECT_EQ(dev.SelectRegion(), 0);
    EXPECT_EQ(CountFrames(link.Recorded()), 0);
    EXPECT_EQ(texts[0], "");
}

TEST_F(ProgrammerTest, AReopenThatFailsIsTriedAgainOnTheSamePort) {
    auto& link = Plug(Programmer(true), 3);
    CSTM32DevKora dev;
    ASSERT_TRUE(dev.OpenPort(3));
    dev.ClosePort();
    // The handheld is away when the exchange starts and back before its second attempt.
    link.Stop();
    std::thread replug([&] {
        std::this_thread::sleep_for(1000ms);
        Plug(Programmer(true), 3);
    });
    EXPECT_TRUE(dev.ReadRegionTable(dev.RegionTable()));
    replug.join();
    EXPECT_EQ(dev.PortNumber(), 3);
}

class ProgrammerUpgrade : public PortMapFixture {};

TEST_F(ProgrammerUpgrade, RestartInPlaceThenWaitForTheLoader) {
    auto sim = Programmer(/*inLoader=*/false);
    Plug(sim, 3);
    CSTM32DevKora dev;
    dev.SetDevType(12);
    const Bytes image = PatternImage(40 * 128 + 50);
    EXPECT_EQ(UpgradeProgrammer(dev, 3, image), "");
    EXPECT_TRUE(sim->InLoader());
    EXPECT_EQ(sim->Flash(), image);
    EXPECT_TRUE(sim->ImageChecked());
    EXPECT_TRUE(sim->UpgradeEnded());
}

TEST_F(ProgrammerUpgrade, SwitchToLoaderReenumeratesAndIsReopened) {
    // The loader comes back later than the fixed 2000 ms wait, so reopening takes a few tries.
    auto sim = Programmer(/*inLoader=*/false, {}, /*downMs=*/2600);
    Plug(sim, 3);
    CSTM32DevKora dev;
    dev.SetDevType(27);
    dev.SetUpdateKind(2);
    const Bytes image = PatternImage(30 * 128);
    EXPECT_EQ(UpgradeProgrammer(dev, 3, image), "");
    EXPECT_TRUE(sim->InLoader());
    EXPECT_EQ(sim->Flash(), image);
    EXPECT_EQ(sim->ErasedBase(), sim::NewGenDevice::DefaultRegions()[0].base);
    EXPECT_TRUE(sim->UpgradeEnded());
}

}  // namespace
}  // namespace kestrix::test
