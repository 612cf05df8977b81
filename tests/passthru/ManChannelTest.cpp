/*
 * Tests CManChannel against the simulated pass-through library that the fixture loads, with
 * Connected giving an open, connected channel and RoundTrip sending a payload and taking back its
 * echo. They check how a send is framed, that a receive strips the four-byte CAN id and keeps to
 * the caller's capacity, how closing and destruction give up the library (seen through IsMapped
 * and CPassThru::Current), that the library stays with a channel still using it, and that a
 * library answering a one-message read with more is refused for good, with a single notice.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <numeric>
#include <vector>

#include "PassThruTestSupport.h"
#include "core/device/ManChannel.h"

namespace kestrix {
namespace {

using test::IsMapped;
using test::kSimLibrary;
using test::SimIoctl;

constexpr uint32_t kTimeoutMs = 2000;
// Used only where a timeout is the expected result, so the test does not wait the full two seconds
// to prove that nothing more arrives.
constexpr uint32_t kShortTimeoutMs = 100;  // for replies that are not expected at all

// Consecutive byte values from first, wrapping past 0xFF: Payload(12, 0x40) gives 0x40 through
// 0x4B.
std::vector<uint8_t> Payload(size_t size, uint8_t first) {
    std::vector<uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

class ManChannelTest : public test::PassThruFixture {};

TEST_F(ManChannelTest, SendHandsOverOneMessageWithTheCanIdAhead) {
    j2534::Id connection = 0;
    auto channel = Connected(connection);
    std::vector<uint8_t> payload = Payload(12, 0x40);
    ASSERT_EQ(channel->Send(connection, payload.data(), payload.size(), kTimeoutMs),
              j2534::kNoError);

    auto written = std::make_unique<j2534::PassThruMsg>();
    // The simulator hands back a copy of the last message the channel wrote to the library.
    ASSERT_EQ(SimIoctl(sim::kSimIoctlLastWritten, nullptr, written.get()), j2534::kNoError);
    EXPECT_EQ(written->ProtocolID, j2534::kProtocolIso15765);
    EXPECT_EQ(written->TxFlags, 0u);
    // Sixteen bytes are the four-byte CAN id followed by the twelve payload bytes.
    ASSERT_EQ(written->DataSize, 16u);
    EXPECT_EQ(std::vector<uint8_t>(written->Data, written->Data + 4),
              (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x5A}));
    EXPECT_EQ(std::vector<uint8_t>(written->Data + 4, written->Data + 16), payload);

    // One message in, one transmit indication out: nothing was split or repeated.
    auto pass = CPassThru::Current();
    std::vector<uint32_t> statuses;
    j2534::PassThruMsg msg{};
    // Reads one message at a time until one has RxStatus 0: the transmit indication, then a
    // first-frame indication for the twelve-byte reply, then the reply itself.
    do {
        uint32_t count = 1;
        ASSERT_EQ(pass->ReadMsgs(connection, &msg, count, kTimeoutMs), j2534::kNoError);
        statuses.push_back(msg.RxStatus);
    } while (msg.RxStatus != 0);
    EXPECT_EQ(statuses, (std::vector<uint32_t>{j2534::kRxTxIndication, j2534::kRxFirstFrame, 0}));
    uint32_t count = 1;
    // A further read must time out; a second indication or reply here would mean the send went out
    // twice.
    EXPECT_EQ(pass->ReadMsgs(connection, &msg, count, kShortTimeoutMs), j2534::kErrTimeout);
    EXPECT_EQ(channel->Close(), j2534::kNoError);
}

TEST_F(ManChannelTest, ReceiveSkipsIndicationsAndStripsTheCanId) {
    j2534::Id connection = 0;
    auto channel = Connected(connection);
    // A long reply comes after a transmit and a first-frame indication, a short one after a
    // transmit indication only.
    for (size_t size : {12u, 3u, 0u}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> payload = Payload(size, 0x10), reply;
        ASSERT_EQ(RoundTrip(*channel, connection, payload, kTimeoutMs, &reply), j2534::kNoError);
        EXPECT_EQ(reply, payload);
    }
}

TEST_F(ManChannelTest, ReceiveRefusesAMessageLargerThanTheBuffer) {
    j2534::Id connection = 0;
    auto channel = Connected(connection);
    std::vector<uint8_t> payload = Payload(12, 0);
    ASSERT_EQ(channel->Send(connection, payload.data(), payload.size(), kTimeoutMs),
              j2534::kNoError);
    // Thirteen zeroed bytes, of which only eight are offered, so a write past the capacity would
    // show at index 8.
    std::array<uint8_t, 13> guarded{};
    size_t length = 99;
    EXPECT_EQ(channel->Receive(connection, guarded.data(), 8, length, kTimeoutMs),
              j2534::kErrExceededLimit);
    // The length is reset from 99 to 0 on refusal, so a caller cannot act on a stale value.
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(guarded[8], 0) << "written past the given capacity";

    // One byte over kMaxPayload is refused as an invalid message rather than sent.
    std::vector<uint8_t> tooLong(CManChannel::kMaxPayload + 1);
    EXPECT_EQ(channel->Send(connection, tooLong.data(), tooLong.size(), kTimeoutMs),
              j2534::kErrInvalidMsg);
}

TEST_F(ManChannelTest, CloseWithoutAnOpenDeviceReturns26AndStillUnloads) {
    CManChannel channel;
    ASSERT_TRUE(IsMapped(kSimLibrary));
    // The channel never opened a device, so Close reports an invalid device id, yet it still
    // unloads the library the fixture had loaded.
    EXPECT_EQ(channel.Close(), j2534::kErrInvalidDeviceId);
    EXPECT_FALSE(IsMapped(kSimLibrary));
    EXPECT_EQ(CPassThru::Current(), nullptr);
    // A closed channel calls nothing; its destructor's close finds no device.
    j2534::Id connection = 0;
    // Once unloaded, the library is not loaded again by Open or Connect; both report kNotLoaded.
    EXPECT_EQ(channel.Open(""), CPassThru::kNotLoaded);
    EXPECT_EQ(channel.Connect(connection), CPassThru::kNotLoaded);
}

TEST_F(ManChannelTest, CloseOfAnOpenDeviceClosesItAndUnloads) {
    {
        CManChannel channel;
        ASSERT_EQ(channel.Open(""), j2534::kNoError);
        // Opening the same name while it is open still succeeds.
        EXPECT_EQ(channel.Open(""), j2534::kNoError) << "same name again is already open";
        EXPECT_EQ(channel.Close(), j2534::kNoError);
        EXPECT_FALSE(IsMapped(kSimLibrary));
        EXPECT_EQ(channel.Close(), j2534::kErrInvalidDeviceId);
    }
    // Destruction alone closes the device too: the next channel can open it again.
    {
        CManChannel channel;
        ASSERT_EQ(channel.Open(""), j2534::kNoError);
    }
    // Leaving the scope closed the device and unloaded the library, so the new channel can load
    // and open it afresh.
    EXPECT_FALSE(IsMapped(kSimLibrary));
    CManChannel again;
    EXPECT_EQ(again.Open(""), j2534::kNoError);
    EXPECT_EQ(again.Close(), j2534::kNoError);
}

TEST_F(ManChannelTest, ConnectWithoutAnOpenDeviceFails) {
    CManChannel channel;
    j2534::Id connection = 7;
    // Without an open device, Connect returns -1 and clears the id from 7 to 0.
    EXPECT_EQ(channel.Connect(connection), -1);
    EXPECT_EQ(connection, 0u);
    channel.Close();
}

TEST_F(ManChannelTest, OneChannelClosingLeavesTheLibraryToTheOther) {
    CManChannel first;
    CManChannel second;
    j2534::Id connection = 0;
    ASSERT_EQ(second.Open(""), j2534::kNoError);
    ASSERT_EQ(second.Connect(connection), j2534::kNoError);
    // Closing the channel that never opened must not unload the library that second is still
    // using.
    first.Close();
    ASSERT_TRUE(IsMapped(kSimLibrary));
    std::vector<uint8_t> payload = Payload(5, 1), reply;
    ASSERT_EQ(RoundTrip(second, connection, payload, kTimeoutMs, &reply), j2534::kNoError);
    EXPECT_EQ(reply, payload);
    EXPECT_EQ(second.Close(), j2534::kNoError);
    EXPECT_FALSE(IsMapped(kSimLibrary));
}

// A library that answers a read of one message with more has written past what it was given:
// it is refused for good, with a message that says why.
TEST_F(ManChannelTest, ALibraryAnsweringOneReadWithMoreIsRefused) {
    // The simulator answers a read of one message with two messages.
    setenv(sim::kPassThruSimFaultsEnv, "read-count-extra", 1);
    j2534::Id connection = 0;
    auto channel = Connected(connection);
    std::vector<uint8_t> payload = Payload(3, 1);
    EXPECT_EQ(RoundTrip(*channel, connection, payload, kTimeoutMs), CPassThru::kNotLoaded);
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_NE(notices_[0].text.find("answered a read of one message with 2 messages"),
              std::string::npos)
        << notices_[0].text;
    // The refusal lasts: a later send also reports kNotLoaded.
    EXPECT_EQ(channel->Send(connection, payload.data(), payload.size(), kTimeoutMs),
              CPassThru::kNotLoaded);
    // Close still succeeds and adds no second notice.
    EXPECT_EQ(channel->Close(), j2534::kNoError) << "the device is still closed";
    EXPECT_EQ(notices_.size(), 1u);
}

}  // namespace
}  // namespace kestrix
