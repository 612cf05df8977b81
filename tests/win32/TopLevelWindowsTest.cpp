// A running copy found on Windows: the system's search by title compares the whole title with
// letter case ignored, and the window found is restored from its minimised state.

#include <gtest/gtest.h>
#include <windows.h>

#include "core/platform/TopLevelWindows.h"

namespace kestrix {
namespace {

TEST(Win32TopLevelWindows, TheWholeTitleInAnyCaseFindsAndRestoresTheWindow) {
    HWND window = CreateWindowExW(0, L"STATIC", L"Kestrix Test Copy", WS_OVERLAPPEDWINDOW, 0, 0,
                                  200, 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (window == nullptr) GTEST_SKIP() << "no desktop to make a window on";
    ShowWindow(window, SW_MINIMIZE);
    EXPECT_FALSE(platform::BringForwardWindowTitled("Kestrix Test"));
    EXPECT_FALSE(platform::BringForwardWindowTitled("Kestrix Test Copy 2"));
    EXPECT_TRUE(platform::BringForwardWindowTitled("kestrix TEST copy"));
    EXPECT_FALSE(IsIconic(window));
    EXPECT_TRUE(IsWindowVisible(window));
    DestroyWindow(window);
    EXPECT_FALSE(platform::BringForwardWindowTitled("Kestrix Test Copy"));
}

}  // namespace
}  // namespace kestrix
