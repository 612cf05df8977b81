#include "core/platform/Event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <stdexcept>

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
    return WaitAny({WaitHandle()}, 0) == 0;
}

bool Event::TryConsume() {
    uint64_t value = 0;
    return read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

}  // namespace kestrix::platform
