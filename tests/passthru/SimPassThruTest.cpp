// The simulated library itself: its faults, set through the environment or an ioctl, must
// reach the host exactly as a real interface would report them.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "PassThruTestSupport.h"
#include "core/device/ManChannel.h"

namespace kestrix {
namespace {

using test::SimIoctl;

constexpr uint32_t kTimeoutMs = 2000;
constexpr uint32_t kNoReplyMs = 100;

class SimPassThruTest : public test::PassThruFixture {};

TEST_F(SimPassThruTest, FaultsFromTheEnvironmentReachTheHost) {
    struct Case {
        const char* faults;
        std::vector<j2534::Status> statuses;  // of three round trips of commands 41, 41, 42
    };
    const Case cases[] = {
        {"", {0, 0, 0}},
        {"drop:41@0", {j2534::kErrTimeout, 0, 0}},
        {"drop:41@1", {0, j2534::kErrTimeout, 0}},
        {"unplug-after-block:1", {0, j2534::kErrDeviceNotConnected, j2534::kErrDeviceNotConnected}},
        {"silent-from-block:2", {0, 0, j2534::kErrTimeout}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        setenv(sim::kPassThruSimFaultsEnv, c.faults, 1);
        j2534::Id connection = 0;
        auto channel = Connected(connection);
        std::vector<j2534::Status> got;
        const uint8_t commands[] = {0x41, 0x41, 0x42};
        for (size_t i = 0; i < std::size(commands); ++i) {
            // Wait long only for replies that should come, so a slow machine cannot fail this.
            uint32_t wait = c.statuses[i] == j2534::kNoError ? kTimeoutMs : kNoReplyMs;
            got.push_back(RoundTrip(*channel, connection, {commands[i], 1, 2}, wait));
        }
        EXPECT_EQ(got, c.statuses);
        channel->Close();
    }
}

TEST_F(SimPassThruTest, WrongStatusAndSplitRepliesAsScripted) {
    setenv(sim::kPassThruSimFaultsEnv, "wrong:41@0=81,split:42@0=5", 1);
    j2534::Id connection = 0;
    auto channel = Connected(connection);
    std::vector<uint8_t> reply;
    ASSERT_EQ(RoundTrip(*channel, connection, {0x41, 1, 2}, kTimeoutMs, &reply), 0);
    EXPECT_EQ(reply, (std::vector<uint8_t>{0x81, 1, 2}));
    // A split reply is two messages; the host sees them one after the other.
    ASSERT_EQ(RoundTrip(*channel, connection, {0x42, 1, 2, 3}, kTimeoutMs, &reply), 0);
    EXPECT_EQ(reply, (std::vector<uint8_t>{0x42, 1}));
    std::array<uint8_t, 8> rest{};
    size_t length = 0;
    ASSERT_EQ(channel->Receive(connection, rest.data(), rest.size(), length, kTimeoutMs), 0);
    EXPECT_EQ(std::vector<uint8_t>(rest.begin(), rest.begin() + length),
              (std::vector<uint8_t>{2, 3}));
    channel->Close();
}

TEST_F(SimPassThruTest, IoctlConfiguresTheNextDeviceAndReadsItsFlash) {
    CManChannel channel;
    std::string unknown = "no-such-handheld";
    ASSERT_EQ(SimIoctl(sim::kSimIoctlSetDevice, unknown.data(), nullptr), 0);
    EXPECT_EQ(channel.Open(""), j2534::kErrFailed);

    std::string echo = "echo", faults = "drop:41@0", bad = "drop:zz@0";
    ASSERT_EQ(SimIoctl(sim::kSimIoctlSetDevice, echo.data(), nullptr), 0);
    EXPECT_EQ(SimIoctl(sim::kSimIoctlSetFaults, bad.data(), nullptr), j2534::kErrFailed);
    ASSERT_EQ(SimIoctl(sim::kSimIoctlSetFaults, faults.data(), nullptr), 0);
    j2534::Id connection = 0;
    ASSERT_EQ(channel.Open(""), j2534::kNoError);
    ASSERT_EQ(channel.Connect(connection), j2534::kNoError);
    EXPECT_EQ(SimIoctl(sim::kSimIoctlSetFaults, faults.data(), nullptr), j2534::kErrDeviceInUse);
    EXPECT_EQ(RoundTrip(channel, connection, {0x41, 0xAA}, kNoReplyMs), j2534::kErrTimeout);
    EXPECT_EQ(RoundTrip(channel, connection, {0x41, 0xBB}, kTimeoutMs), 0);

    // The echo handheld stores what it was sent, message after message.
    std::array<uint8_t, 8> flash{};
    sim::SimFlashBuffer small{flash.data(), 2, 0};
    EXPECT_EQ(SimIoctl(sim::kSimIoctlReadFlash, nullptr, &small), j2534::kErrExceededLimit);
    EXPECT_EQ(small.size, 4u);
    sim::SimFlashBuffer out{flash.data(), static_cast<uint32_t>(flash.size()), 0};
    ASSERT_EQ(SimIoctl(sim::kSimIoctlReadFlash, nullptr, &out), 0);
    EXPECT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + out.size),
              (std::vector<uint8_t>{0x41, 0xAA, 0x41, 0xBB}));
    channel.Close();
}

TEST_F(SimPassThruTest, ChannelParametersAreChecked) {
    // The simulated interface accepts only what the handheld needs, so a host that connected
    // differently would fail here rather than on a real interface.
    CManChannel channel;
    ASSERT_EQ(channel.Open(""), j2534::kNoError);
    auto pass = CPassThru::Current();
    j2534::Id id = 0;
    EXPECT_EQ(pass->Connect(1, j2534::kProtocolIso15765, 0, 250000, id),
              j2534::kErrInvalidBaudrate);
    EXPECT_EQ(pass->Connect(1, 5, 0, 500000, id), j2534::kErrInvalidProtocolId);
    ASSERT_EQ(pass->Connect(1, j2534::kProtocolIso15765, 0, 500000, id), 0);
    // Without the flow-control filter nothing can be sent.
    j2534::PassThruMsg msg{};
    msg.ProtocolID = j2534::kProtocolIso15765;
    msg.DataSize = 5;
    msg.Data[3] = 0x5A;
    uint32_t count = 1;
    EXPECT_EQ(pass->WriteMsgs(id, &msg, count, 100), j2534::kErrNoFlowControl);
    pass.reset();
    channel.Close();
}

}  // namespace
}  // namespace kestrix
