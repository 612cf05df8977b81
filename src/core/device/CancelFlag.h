#pragma once

#include <atomic>

#include "core/platform/Event.h"

namespace kestrix {

// The `CancelRequested` flag of a device object: another thread sets it to break off the
// running operation. Besides being read between I/O steps, setting it wakes any wait of the
// device's primitives at once, so a cancel is never held up by a pause.
class CancelFlag {
public:
    CancelFlag& operator=(bool value) {
        value_.store(value);
        if (value) event_.Set();
        else event_.Reset();
        return *this;
    }
    operator bool() const { return value_.load(); }
    // Readable while the flag is set.
    int fd() const { return event_.fd(); }
    // Sleeps up to `ms`, ending early when the flag is set.
    void WaitFor(uint32_t ms) const { const_cast<platform::Event&>(event_).Wait(static_cast<int>(ms)); }

private:
    std::atomic<bool> value_{false};
    platform::Event event_{true};
};

}  // namespace kestrix
