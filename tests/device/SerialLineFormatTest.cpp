#include <gtest/gtest.h>

#include "SimFixtures.h"
#include "core/device/SerialPort.h"
#include "core/platform/TermiosLineFormat.h"

namespace kestrix::test {
namespace {

using platform::LineFormat;

TEST(SerialLineFormat, ControlFlagsOfEachFraming) {
    struct Case {
        char parity;
        uint32_t dataBits, stopBits;
        bool valid;
        tcflag_t expected;  // the framing bits only
    };
    const Case cases[] = {
        {'N', 8, 1, true, CS8},
        {'E', 7, 1, true, CS7 | PARENB},
        {'o', 7, 2, true, CS7 | PARENB | PARODD | CSTOPB},
        {'M', 8, 1, true, CS8 | PARENB | CMSPAR | PARODD},
        {'s', 5, 1, true, CS5 | PARENB | CMSPAR},
        {'N', 6, 2, true, CS6 | CSTOPB},
        {'X', 8, 1, false, 0},
        {'N', 9, 1, false, 0},
        {'N', 4, 1, false, 0},
        {'N', 8, 0, false, 0},
        {'N', 8, 3, false, 0},
    };
    const tcflag_t framing = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
    for (const Case& c : cases) {
        // Start from the opposite of 8N1 so that every bit the framing owns must be set anew.
        const tcflag_t before = CLOCAL | CREAD | CS5 | PARENB | PARODD | CMSPAR | CSTOPB;
        tcflag_t cflag = before;
        EXPECT_EQ(platform::ApplyToControlFlags({57600, c.parity, c.dataBits, c.stopBits}, cflag),
                  c.valid)
            << c.parity << c.dataBits << c.stopBits;
        if (c.valid) {
            EXPECT_EQ(cflag & framing, c.expected) << c.parity << c.dataBits << c.stopBits;
            EXPECT_EQ(cflag & ~framing, before & ~framing) << "other flags are kept";
        } else {
            EXPECT_EQ(cflag, before) << c.parity << c.dataBits << c.stopBits;
        }
    }
}

class SerialPortFramingTest : public PtyPortMapFixture {};

// A pseudo-terminal keeps the speed and the stop bits (it forces 8 data bits without parity),
// so those show that the port's own framing reaches the driver.
TEST_F(SerialPortFramingTest, InitAppliesSpeedAndStopBits) {
    Plug(std::make_shared<ScriptedDevice>(), 9);
    auto owner = [](uint32_t, uint32_t, uint32_t) {};
    struct Case {
        uint32_t baud;
        char parity;
        uint32_t dataBits, stopBits;
        LineFormat expected;
    };
    const Case cases[] = {
        {9600, 'N', 8, 2, {9600, 'N', 8, 2}},
        {57600, 'N', 8, 1, {57600, 'N', 8, 1}},
        {19200, 'E', 7, 2, {19200, 'N', 8, 2}},
        {115200, 'O', 8, 2, {115200, 'N', 8, 2}},
        // A framing the line cannot take leaves the port open at raw 8N1 and the speed asked.
        {9600, 'N', 8, 2, {9600, 'N', 8, 2}},
        {57600, 'X', 8, 2, {57600, 'N', 8, 1}},
        {9600, 'N', 8, 2, {9600, 'N', 8, 2}},
        {57600, 'N', 9, 2, {57600, 'N', 8, 1}},
    };
    CSerialPort port;
    for (const Case& c : cases) {
        ASSERT_TRUE(port.Init(owner, 9, c.baud, c.parity, c.dataBits, c.stopBits));
        EXPECT_TRUE(port.IsOpen());
        LineFormat got;
        ASSERT_TRUE(port.GetLineFormat(got));
        EXPECT_EQ(got, c.expected) << c.baud << c.parity << c.dataBits << c.stopBits << " got "
                                   << got.baud << got.parity << got.dataBits << got.stopBits;
    }
    port.Stop();
    EXPECT_FALSE(port.IsOpen());
    LineFormat none;
    EXPECT_FALSE(port.GetLineFormat(none));
}

}  // namespace
}  // namespace kestrix::test
