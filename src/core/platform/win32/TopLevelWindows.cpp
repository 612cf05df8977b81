#include "core/platform/TopLevelWindows.h"

#include <windows.h>

#include "core/platform/win32/Win32Text.h"

namespace kestrix::platform {

bool BringForwardWindowTitled(const std::string& title) {
    // No class given: the search compares the whole title only, without regard to letter case.
    HWND window = FindWindowW(nullptr, win32::Wide(title).c_str());
    if (window == nullptr) return false;
    ShowWindow(window, SW_RESTORE);
    SetForegroundWindow(window);
    return true;
}

}  // namespace kestrix::platform
