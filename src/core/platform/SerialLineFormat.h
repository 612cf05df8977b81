#pragma once

#include <termios.h>

#include <cstdint>

#include "core/platform/PlatformError.h"

namespace kestrix::platform {

// Character framing of a serial line, as the callers of the monitored port give it: parity as
// a letter ('N' none, 'O' odd, 'E' even, 'M' mark, 'S' space, either case), 5 to 8 data bits,
// 1 or 2 stop bits.
struct LineFormat {
    uint32_t baud = 0;
    char parity = 'N';
    uint32_t dataBits = 8;
    uint32_t stopBits = 1;

    bool operator==(const LineFormat&) const = default;
};

// The control flags `cflag` takes for `format` (speed and the rest of the flags kept); false
// when the format cannot be expressed, `cflag` untouched then.
bool ApplyToControlFlags(const LineFormat& format, tcflag_t& cflag);

// Sets parity, data bits, stop bits and speed of an open tty in one step. False, with the
// reason, when the format is not valid or the driver refuses it; the line is unchanged then.
bool ApplyLineFormat(int fd, const LineFormat& format, PlatformError* error);

// What the driver holds for the line now. Pseudo-terminals keep the stop bits and the parity
// sense but always report 8 data bits without parity.
bool ReadLineFormat(int fd, LineFormat& format, PlatformError* error);

}  // namespace kestrix::platform
