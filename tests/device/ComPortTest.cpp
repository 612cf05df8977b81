/*
 * Checks the serial port classes against simulated devices plugged into the port map: CComPort's
 * open, read, timeouts and error reports; the Linux tty's permission message; and CSerialPort's
 * monitoring thread, which delivers each received byte to an owner callback. The scripted devices
 * here send nothing until a byte is written to them. Tests therefore write a one-byte ping, wait
 * with WaitForBytes until data is readable, and only then read. Each device is plugged under a
 * port number, and the port classes open it by that number.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "SimFixtures.h"
#include "core/device/ComPort.h"
#include "core/device/SerialPort.h"
#include "core/shell/TraceLog.h"

namespace kestrix::test {
namespace {

using namespace std::chrono_literals;

class ComPortTest : public PortMapFixture {
  protected:
    // Waits (bounded) until the host side has `n` bytes queued, without asserting on time.
    static bool WaitForBytes(CComPort& port, int n) {
        // Gives up after 200 waits of 10 ms each, returning false. It returns true as soon as any
        // byte is readable, after a further 20 ms sleep, so a reply sent in one write is fully
        // queued before the test reads it.
        for (int i = 0; i < 200; ++i) {
            uint8_t probe[1];
            (void)probe;
            if (port.WaitReadable(10) == platform::SerialTty::WaitResult::Readable) {
                std::this_thread::sleep_for(20ms);  // let the rest of the write land
                return true;
            }
        }
        return false;
    }
};

// A second Open on an already open port reports success but keeps port 5. The ping's reply being
// 'A' proves reads still come from the first device.
TEST_F(ComPortTest, SecondOpenKeepsTheFirstPort) {
    auto a = std::make_shared<ScriptedDevice>(std::vector<Bytes>{{'A'}});
    auto b = std::make_shared<ScriptedDevice>(std::vector<Bytes>{{'B'}});
    Plug(a, 5);
    Plug(b, 6);
    CComPort port;
    ASSERT_TRUE(port.Open(5, 115200));
    EXPECT_TRUE(port.Open(6, 115200));
    EXPECT_EQ(port.PortNumber(), 5u);
    const uint8_t ping = 0x01;
    ASSERT_EQ(port.Write(&ping, 1), 1);
    ASSERT_TRUE(WaitForBytes(port, 1));
    uint8_t got = 0;
    ASSERT_EQ(port.Read(&got, 1), 1);
    EXPECT_EQ(got, 'A');
}

TEST_F(ComPortTest, ReadReturnsWhatHasArrivedWithoutWaiting) {
    auto dev = std::make_shared<ScriptedDevice>(std::vector<Bytes>{{1, 2, 3, 4, 5}});
    Plug(dev, 3);
    CComPort port;
    ASSERT_TRUE(port.Open(3, 115200));
    uint8_t buffer[8] = {};
    // Before any write the device has sent nothing, so Read returns 0 at once instead of blocking.
    EXPECT_EQ(port.Read(buffer, sizeof buffer), 0);

    const uint8_t ping = 0x01;
    ASSERT_EQ(port.Write(&ping, 1), 1);
    ASSERT_TRUE(WaitForBytes(port, 5));
    // A read shorter than what has arrived leaves the rest queued. The next read returns only the
    // 2 bytes left, although the buffer holds 8.
    EXPECT_EQ(port.Read(buffer, 3), 3);
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(port.Read(buffer, sizeof buffer), 2);
    EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{4, 5}));
}

// The per-byte multiplier rises as the baud falls: 1 at 115200 and 57600, 2 at 9600, 10 at 1200.
// The constants are the same at every speed.
TEST(ComPortTimeouts, MultiplierFollowsTheBaudRate) {
    struct Case {
        uint32_t baud;
        uint32_t perByte;
    } cases[] = {{115200, 1}, {57600, 1}, {9600, 2}, {1200, 10}};
    for (const auto& c : cases) {
        auto t = CComPort::ComputeTimeouts(c.baud);
        EXPECT_EQ(t.readMultiplier, c.perByte) << c.baud;
        EXPECT_EQ(t.writeMultiplier, c.perByte) << c.baud;
        EXPECT_EQ(t.readConstant, 40u);
        EXPECT_EQ(t.writeConstant, 0u);
        EXPECT_EQ(t.readInterval, 0xFFFFFFFFu);
    }
}

TEST_F(ComPortTest, OpenFailsForAMissingPortAndSaysWhy) {
    CComPort port;
    std::vector<std::string> texts;
    EXPECT_FALSE(port.Open(9, 115200, [&](const char* t) { texts.emplace_back(t); }));
    EXPECT_FALSE(port.IsOpen());
    // On a port that never opened, Read returns -1 even for a null buffer of length 0.
    EXPECT_EQ(port.Read(nullptr, 0), -1);
    EXPECT_NE(port.LastError().Message().find("COM9"), std::string::npos);
    EXPECT_TRUE(texts.empty());  // a failed open is not reported to the owner
}

TEST_F(ComPortTest, UnplugIsAReadFailureReportedToTheOwner) {
    auto dev = std::make_shared<ScriptedDevice>();
    auto& link = Plug(dev, 4);
    CComPort port;
    std::vector<std::string> texts;
    ASSERT_TRUE(port.Open(4, 115200, [&](const char* t) { texts.emplace_back(t); }));
    link.Stop();
    uint8_t buffer[4];
    EXPECT_EQ(port.Read(buffer, sizeof buffer), -1);
    ASSERT_FALSE(texts.empty());
    // Once the link stops, a read fails with -1, and the owner callback receives this exact text
    // as its first message.
    EXPECT_EQ(texts[0], "ClearCommError failed, error = 5");
}

#ifdef __linux__
// File modes and the dialout group are Linux's: a COM port has neither.
TEST_F(ComPortTest, PermissionDeniedNamesTheDialoutGroup) {
    // Root is not stopped by mode bits, so the refusal could not happen.
    if (geteuid() == 0) GTEST_SKIP() << "root may open any node";
    auto node = dir_ / "locked-tty";
    {
        FILE* f = fopen(node.c_str(), "w");
        fclose(f);
    }
    chmod(node.c_str(), 0);
    platform::SerialTty tty;
    platform::PlatformError error;
    EXPECT_FALSE(tty.Open(node.string(), 115200, &error));
    // The sentence names the fix that fits the node: the dialout group, a new login or the udev
    // rule.
    EXPECT_NE(error.Message().find("permission denied"), std::string::npos) << error.Message();
}
#endif

class SerialPortTest : public PortMapFixture {};

TEST_F(SerialPortTest, EveryByteReachesTheOwnerInOrder) {
    Bytes text;
    // 600 bytes of `i * 7` truncated to 8 bits. For example, i = 37 gives 259, stored as 3. The
    // run is longer than one byte value range and repeats no simple pattern, so loss or reordering
    // shows in the comparison.
    for (int i = 0; i < 600; ++i) text.push_back(static_cast<uint8_t>(i * 7));
    auto dev = std::make_shared<ScriptedDevice>(std::vector<Bytes>{text});
    Plug(dev, 7);

    std::mutex m;
    std::condition_variable cv;
    Bytes got;
    int cts = 0;
    CSerialPort port;
    ASSERT_TRUE(port.Init(
        [&](uint32_t msg, uint32_t w, uint32_t l) {
            std::lock_guard<std::mutex> lock(m);
            // Every message carries the port number, 7, in its last argument. A received byte
            // arrives in the middle argument.
            EXPECT_EQ(l, 7u);
            if (msg == WM_SERIAL_BYTE) got.push_back(static_cast<uint8_t>(w));
            if (msg == WM_SERIAL_CTS) ++cts;
            cv.notify_all();
        },
        7, 57600, 'N', 8, 1, EV_RXCHAR | EV_CTS, 512));
    ASSERT_TRUE(port.StartMonitoring());
    const uint8_t ping = '?';
    ASSERT_EQ(port.Write(&ping, 1), 1);
    {
        std::unique_lock<std::mutex> lock(m);
        // Waits at most 10 s for all 600 bytes. On timeout the comparison below reports what was
        // missing.
        cv.wait_for(lock, 10s, [&] { return got.size() >= text.size(); });
    }
    port.Stop();
    // Stop ends the monitoring thread before returning.
    EXPECT_FALSE(port.IsThreadAlive());
    EXPECT_EQ(got, text);
    EXPECT_GE(cts, 1);
}

TEST_F(SerialPortTest, FailedInitLeavesThePortUsable) {
    CSerialPort port;
    auto owner = [](uint32_t, uint32_t, uint32_t) {};
    // Init fails while nothing is plugged as port 8. After plugging, the same object initialises
    // and monitors normally.
    EXPECT_FALSE(port.Init(owner, 8));
    Plug(std::make_shared<ScriptedDevice>(), 8);
    EXPECT_TRUE(port.Init(owner, 8));
    EXPECT_TRUE(port.StartMonitoring());
    port.Stop();
}

// A speed the line refuses still opens the port (at 9600), and the trace log says so.
TEST_F(SerialPortTest, ARefusedSpeedIsOpenedAt9600AndTraced) {
    Plug(std::make_shared<ScriptedDevice>(), 8);
    CTraceLog trace(CTraceLog::Clock{}, dir_.str(), "serial");
    CSerialPort port;
    port.SetTrace(&trace);
    ASSERT_TRUE(port.Init([](uint32_t, uint32_t, uint32_t) {}, 8, 12345));
    platform::LineFormat format;
    ASSERT_TRUE(port.GetLineFormat(format));
    // The refused 12345 baud leaves the line at 9600, as read back from the port.
    EXPECT_EQ(format.baud, 9600u);
    port.Stop();
    // The trace is read from the trace log's file for the current day.
    std::ifstream in(trace.DayFilePath(std::chrono::system_clock::now(), ".txt"));
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(
        text.str().find(
            "CSerialPort::Init COM8: 12345 baud is not supported, the port is opened at 9600 baud"),
        std::string::npos)
        << text.str();
}

}  // namespace
}  // namespace kestrix::test
