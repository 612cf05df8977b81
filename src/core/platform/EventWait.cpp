#include "core/platform/Clock.h"
#include "core/platform/Event.h"

namespace kestrix::platform {

bool Event::Wait(int timeoutMs) {
    const uint32_t start = TickCount();
    for (;;) {
        const int remaining = RemainingMs(timeoutMs, start);
        if (WaitAny({WaitHandle()}, remaining) == kWaitTimedOut) return false;
        if (manualReset_) return true;
        // Another waiter may have taken an auto-reset event first: then keep waiting.
        if (TryConsume()) return true;
        if (remaining == 0) return false;
    }
}

}  // namespace kestrix::platform
