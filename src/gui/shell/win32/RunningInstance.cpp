/*
 * On Windows, hands the title search to BringForwardWindowTitledAnyOf and returns its result.
 */
#include "gui/shell/RunningInstance.h"

#include "core/shell/TopLevelWindow.h"

namespace kestrix {

bool BringForwardRunningInstance(std::span<const char* const> titles) {
    return BringForwardWindowTitledAnyOf(titles);
}

}  // namespace kestrix
