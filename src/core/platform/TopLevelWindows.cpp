#include "core/platform/TopLevelWindows.h"

namespace kestrix::platform {

// The X server is reached through xcb by the desktop program, which alone links it.
bool BringForwardWindowTitled(const std::string&) {
    return false;
}

}  // namespace kestrix::platform
