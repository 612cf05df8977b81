// The line format as the Windows serial driver takes it (the Linux form: the termios flags of
// tests/device/SerialLineFormatTest.cpp).

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>

#include "core/platform/win32/DcbLineFormat.h"

namespace kestrix {
namespace {

// Each case pairs a framing with whether ApplyToDcb accepts it and, if it does, the DCB fields
// expected.
TEST(Win32LineFormat, DcbFieldsOfEachFraming) {
    struct Case {
        uint32_t baud;
        char parity;
        uint32_t dataBits, stopBits;
        bool valid;
        BYTE parityField, byteSize, stopField;
    };
    // Lower-case 'o' and 's' show parity letters in either case; the rejected rows are parity 'X',
    // data bits 9 and 4, stop bits 0 and 3, and baud 12345.
    const Case cases[] = {
        {57600, 'N', 8, 1, true, NOPARITY, 8, ONESTOPBIT},
        {9600, 'E', 7, 1, true, EVENPARITY, 7, ONESTOPBIT},
        {115200, 'o', 7, 2, true, ODDPARITY, 7, TWOSTOPBITS},
        {57600, 'M', 8, 1, true, MARKPARITY, 8, ONESTOPBIT},
        {57600, 's', 5, 1, true, SPACEPARITY, 5, ONESTOPBIT},
        {57600, 'N', 6, 2, true, NOPARITY, 6, TWOSTOPBITS},
        {57600, 'X', 8, 1, false},
        {57600, 'N', 9, 1, false},
        {57600, 'N', 4, 1, false},
        {57600, 'N', 8, 0, false},
        {57600, 'N', 8, 3, false},
        {12345, 'N', 8, 1, false},
    };
    for (const Case& c : cases) {
        // Start from the opposite of 8N1 so that every field the framing owns must be set anew.
        DCB before{};
        before.DCBlength = sizeof before;
        before.BaudRate = 300;
        before.Parity = SPACEPARITY;
        before.fParity = TRUE;
        before.ByteSize = 5;
        before.StopBits = TWOSTOPBITS;
        before.fBinary = TRUE;
        before.XonChar = 0x11;
        // The untouched copy lets a rejected framing be compared with it byte for byte.
        DCB dcb = before;
        // Labels each failure with its framing, such as "57600N81".
        SCOPED_TRACE(testing::Message() << c.baud << c.parity << c.dataBits << c.stopBits);
        EXPECT_EQ(platform::ApplyToDcb({c.baud, c.parity, c.dataBits, c.stopBits}, dcb), c.valid);
        if (!c.valid) {
            // A rejected framing must change no field of the DCB at all.
            EXPECT_EQ(std::memcmp(&dcb, &before, sizeof dcb), 0) << "untouched";
            continue;
        }
        EXPECT_EQ(dcb.BaudRate, c.baud);
        EXPECT_EQ(dcb.Parity, c.parityField);
        // The starting DCB has parity enabled, so a NOPARITY case proves the flag is cleared, not
        // just left as it was.
        EXPECT_EQ(dcb.fParity, c.parityField != NOPARITY);
        EXPECT_EQ(dcb.ByteSize, c.byteSize);
        EXPECT_EQ(dcb.StopBits, c.stopField);
        // fBinary and XonChar lie outside the framing and must survive unchanged.
        EXPECT_TRUE(dcb.fBinary && dcb.XonChar == 0x11) << "other fields are kept";
    }
}

}  // namespace
}  // namespace kestrix
