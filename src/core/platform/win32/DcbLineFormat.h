#pragma once

// The line format as the Windows serial driver holds it (a DCB): for the platform layer's own
// files and the tests that look at the driver's fields.

#include <windows.h>

#include "core/platform/SerialLineFormat.h"

namespace kestrix::platform {

// The speed, parity, data and stop bits `dcb` takes for `format` (the rest of it kept); false
// when the format cannot be expressed, `dcb` untouched then.
bool ApplyToDcb(const LineFormat& format, DCB& dcb);

}  // namespace kestrix::platform
