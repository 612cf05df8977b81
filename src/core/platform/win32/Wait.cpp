#include "core/platform/Wait.h"

#include <windows.h>

namespace kestrix::platform {

int WaitAny(std::span<const Waitable> items, int timeoutMs) {
    // Each item is an event handle (the default item, -1, is left out: never ready). The
    // system returns the lowest index among those signalled, as the contract asks, and waiting
    // on a manual-reset event consumes nothing.
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    int index[MAXIMUM_WAIT_OBJECTS];
    DWORD n = 0;
    for (size_t i = 0; i < items.size() && n < MAXIMUM_WAIT_OBJECTS; ++i) {
        if (items[i].native_ == -1) continue;
        handles[n] = reinterpret_cast<HANDLE>(items[i].native_);
        index[n] = static_cast<int>(i);
        ++n;
    }
    const DWORD wait = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    if (n == 0) {
        Sleep(wait);
        return kWaitTimedOut;
    }
    const DWORD r = WaitForMultipleObjects(n, handles, FALSE, wait);
    if (r < WAIT_OBJECT_0 + n) return index[r - WAIT_OBJECT_0];
    return kWaitTimedOut;
}

}  // namespace kestrix::platform
