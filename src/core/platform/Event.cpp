#include "core/platform/Event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "core/platform/Clock.h"

namespace kestrix::platform {

Event::Event(bool manualReset, bool initiallySet) : manualReset_(manualReset) {
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) throw std::runtime_error("eventfd failed");
    if (initiallySet) Set();
}

Event::~Event() {
    if (fd_ >= 0) close(fd_);
}

void Event::Set() {
    // The counter only needs to be non-zero; writing 1 each time keeps it far from overflow.
    uint64_t one = 1;
    ssize_t n = write(fd_, &one, sizeof one);
    (void)n;
}

void Event::Reset() {
    uint64_t value = 0;
    ssize_t n = read(fd_, &value, sizeof value);
    (void)n;
}

bool Event::IsSet() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

bool Event::TryConsume() {
    uint64_t value = 0;
    return read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

bool Event::Wait(int timeoutMs) {
    uint32_t start = TickCount();
    for (;;) {
        int remaining = -1;
        if (timeoutMs >= 0) {
            uint32_t elapsed = TicksSince(start);
            remaining = elapsed >= static_cast<uint32_t>(timeoutMs)
                            ? 0
                            : timeoutMs - static_cast<int>(elapsed);
        }
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, remaining);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        if (manualReset_) return true;
        // Another waiter may have taken an auto-reset event first: then keep waiting.
        if (TryConsume()) return true;
        if (remaining == 0) return false;
    }
}

}  // namespace kestrix::platform
