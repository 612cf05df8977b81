#include "core/platform/Wait.h"

#include <cerrno>
#include <vector>

#include "core/platform/Clock.h"
#include "core/platform/WaitDetail.h"

namespace kestrix::platform {

int PollReady(pollfd* p, size_t count, int timeoutMs, bool* gone) {
    const uint32_t start = TickCount();
    for (;;) {
        const int r = poll(p, static_cast<nfds_t>(count), RemainingMs(timeoutMs, start));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return kWaitTimedOut;
        for (size_t i = 0; i < count; ++i) {
            // A port whose device has gone is ready too: its reader learns so from the read.
            const bool hungUp = p[i].revents & (POLLHUP | POLLERR | POLLNVAL);
            if (!hungUp && !(p[i].revents & POLLIN)) continue;
            if (gone) *gone = hungUp;
            return static_cast<int>(i);
        }
    }
}

int WaitAny(std::span<const Waitable> items, int timeoutMs) {
    // A handful of items at most: the poll set lives on the stack for the common case.
    pollfd local[4];
    std::vector<pollfd> heap;
    pollfd* p = local;
    if (items.size() > std::size(local)) {
        heap.resize(items.size());
        p = heap.data();
    }
    for (size_t i = 0; i < items.size(); ++i)
        // A negative descriptor is skipped by poll: the never-ready default item.
        p[i] = {static_cast<int>(items[i].native_), POLLIN, 0};
    return PollReady(p, items.size(), timeoutMs, nullptr);
}

}  // namespace kestrix::platform
