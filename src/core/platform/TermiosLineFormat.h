#pragma once

// The line format as the Linux terminal driver holds it: for the platform layer's own files and
// the tests that look at the driver's flags.

#include <termios.h>

#include "core/platform/PlatformError.h"
#include "core/platform/SerialLineFormat.h"

namespace kestrix::platform {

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
