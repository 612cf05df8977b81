/*
 * Tries each title in turn with the platform search, stopping at the first window found.
 */
#include "core/shell/TopLevelWindow.h"

#include "core/platform/TopLevelWindows.h"

namespace kestrix {

bool BringForwardWindowTitledAnyOf(std::span<const char* const> titles) {
    for (const char* title : titles)
        if (platform::BringForwardWindowTitled(title)) return true;
    return false;
}

}  // namespace kestrix
