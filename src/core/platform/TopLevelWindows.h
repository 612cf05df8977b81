#pragma once

#include <string>

namespace kestrix::platform {

// Brings forward the first top-level window whose whole title is `title`, letter case ignored
// (as the system's own search by title compares): a minimised one is restored, then it is made
// the foreground window. False when there is none, or where the system has no such search: on
// Linux the desktop program asks the X server itself (gui/shell/X11Windows).
bool BringForwardWindowTitled(const std::string& title);

}  // namespace kestrix::platform
