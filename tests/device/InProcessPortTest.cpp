// The in-process port as the host sees it: opened by COM number through the port map, one
// holder at a time, pulled like a USB cable, heard of by the device watch, its waits cut short.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "SimFixtures.h"
#include "core/platform/DeviceWatcher.h"
#include "core/platform/InProcessPort.h"
#include "core/platform/SerialTty.h"
#include "core/platform/UsbIdentity.h"

namespace kestrix::test {
namespace {

using platform::InProcessPorts;
using platform::PortMap;
using platform::SerialTty;
using W = SerialTty::WaitResult;

class InProcessPortTest : public PortMapFixture {
  protected:
    std::string Node(int number) {
        auto node = PortMap::Current().Resolve(number);
        return node ? *node : std::string();
    }
};

TEST_F(InProcessPortTest, OneHolderAtATimeAndAPullIsAReadErrorAndAVanishedPort) {
    // This process's plugs are heard whether or not the system tells of its own devices.
    platform::DeviceWatcher watch(folder_);
    watch.Drain();
    auto port = InProcessPorts::Plug(folder_, PortMap::Group::Vcp, 205);
    EXPECT_TRUE(watch.Drain()) << "the watch hears of the arrival";
    ASSERT_EQ(PortMap::Current().List().size(), 1u);
    EXPECT_EQ(PortMap::Current().List()[0].comName, "COM205");
    EXPECT_EQ(PortMap::Current().List()[0].group, PortMap::Group::Vcp);

    SerialTty host, second;
    platform::PlatformError error;
    ASSERT_TRUE(host.Open(Node(205), 115200, &error)) << error.Message();
    EXPECT_FALSE(second.Open(Node(205), 115200, &error)) << "held by the first";
    // Both ways, in order; what the device sent before the host opened is gone.
    const uint8_t ask[] = {1, 2, 3};
    EXPECT_EQ(host.Write(ask, 3, 100, nullptr), 3);
    uint8_t got[8] = {};
    ASSERT_EQ(port->DeviceRead(got, sizeof got), 3u);
    EXPECT_EQ(got[2], 3);
    const uint8_t reply[] = {9, 8};
    port->DeviceWrite(reply, 2, {});
    ASSERT_EQ(host.WaitReadable(1000), W::Readable);
    ASSERT_EQ(host.Read(got, sizeof got, nullptr), 2);
    EXPECT_EQ(got[0], 9);
    EXPECT_EQ(host.WaitReadable(0), W::Timeout);

    // A reply that was on its way is still read after the pull, then the line has gone.
    port->DeviceWrite(reply, 2, {});
    const std::string before =
        platform::ConnectionOf(PortMap::Current(), PortMap::Current().List()[0]);
    InProcessPorts::Unplug(port);
    EXPECT_TRUE(watch.Drain()) << "the watch hears of the removal";
    EXPECT_TRUE(PortMap::Current().List().empty());
    EXPECT_EQ(host.WaitReadable(1000), W::Readable);
    EXPECT_EQ(host.Read(got, sizeof got, nullptr), 2);
    EXPECT_EQ(host.WaitReadable(1000), W::HungUp);
    EXPECT_EQ(host.Read(got, sizeof got, &error), -1);
    EXPECT_EQ(host.Write(ask, 3, 100, nullptr), -1);

    // Plugged in again under the same name: another node, another connection; the old holder
    // never reaches the new device.
    auto again = InProcessPorts::Plug(folder_, PortMap::Group::Vcp, 205);
    EXPECT_NE(Node(205), host.node());
    EXPECT_NE(platform::ConnectionOf(PortMap::Current(), PortMap::Current().List()[0]), before);
    host.Close();
    EXPECT_FALSE(second.Open(host.node(), 115200, &error));
    EXPECT_TRUE(second.Open(Node(205), 115200, &error)) << error.Message();
    InProcessPorts::Unplug(again);
}

TEST_F(InProcessPortTest, LineSettingsAreKeptAsSetAndAFormatNoLineTakesIsRefused) {
    auto port = InProcessPorts::Plug(folder_, PortMap::Group::Cdc, 4);
    SerialTty host;
    ASSERT_TRUE(host.Open(Node(4), 57600, nullptr));
    platform::LineFormat f;
    ASSERT_TRUE(host.GetLineFormat(f, nullptr));
    EXPECT_EQ(f, (platform::LineFormat{57600, 'N', 8, 1}));
    ASSERT_TRUE(host.SetLineFormat({19200, 'e', 7, 2}, nullptr));
    const platform::LineFormat refused[] = {
        {19200, 'X', 8, 1}, {19200, 'N', 9, 1}, {19200, 'N', 8, 3}, {12345, 'N', 8, 1}};
    for (const auto& r : refused) EXPECT_FALSE(host.SetLineFormat(r, nullptr)) << r.parity;
    EXPECT_FALSE(host.SetBaud(12345, nullptr));
    ASSERT_TRUE(host.GetLineFormat(f, nullptr));
    EXPECT_EQ(f, (platform::LineFormat{19200, 'E', 7, 2}));
    EXPECT_EQ(port->HostLineFormat(), f) << "the device sees the line as the host set it";
    InProcessPorts::Unplug(port);
}

// A waiting reader and a writer whose device takes nothing, both without a time limit, end at
// Abort.
TEST_F(InProcessPortTest, AbortEndsAWaitingReadAndAWriteThatFindsNoRoom) {
    auto port = InProcessPorts::Plug(folder_, PortMap::Group::Cdc, 6);
    SerialTty host;
    ASSERT_TRUE(host.Open(Node(6), 115200, nullptr));
    const std::vector<uint8_t> lots(platform::InProcessPort::kQueueBytes + 100, 0x55);
    W waited = W::Timeout;
    int written = 0;
    std::thread reader([&] { waited = host.WaitReadable(-1); });
    std::thread writer([&] { written = host.Write(lots.data(), lots.size(), -1, nullptr); });
    // Once the writer's bytes are there it has filled the queue, or is about to: the abort ends
    // its wait for room either way (no limit of its own would).
    ASSERT_EQ(platform::WaitAny({port->DeviceReadable()}, 10000), 0);
    host.Abort();
    reader.join();
    writer.join();
    EXPECT_EQ(waited, W::Aborted);
    EXPECT_LE(written, static_cast<int>(platform::InProcessPort::kQueueBytes));
    InProcessPorts::Unplug(port);
}

}  // namespace
}  // namespace kestrix::test
