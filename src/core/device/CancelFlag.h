#pragma once

#include <atomic>
#include <mutex>

#include "core/platform/Event.h"

namespace kestrix {

// The `CancelRequested` flag of a device object: another thread sets it to break off the
// running operation. Besides being read between I/O steps, setting it wakes any wait of the
// device's primitives at once, so a cancel is never held up by a pause.
//
// Two things raise it, and only one of them may be undone by the device itself:
//  - the run's request (`= true` from a panel, a job or a watch): it stays until the run clears
//    it (`= false`); no open, search or reconnect of the device takes it back, so a cancelled
//    run cannot go on to erase a handheld;
//  - a break-off that the device's own ClosePort raises (the programmer's): the next open ends
//    it, since that close did not come from the run.
class CancelFlag {
public:
    // The run's request; false also ends a break-off.
    CancelFlag& operator=(bool value) {
        std::lock_guard<std::mutex> lock(mutex_);
        requested_.store(value);
        if (!value) brokenOff_.store(false);
        Publish();
        return *this;
    }
    operator bool() const { return requested_.load() || brokenOff_.load(); }
    // Whether the run asked for the cancel (a break-off aside).
    bool Requested() const { return requested_.load(); }

    // Breaks off the running operation as the run's cancel does, for the device's own close.
    void BreakOff() {
        std::lock_guard<std::mutex> lock(mutex_);
        brokenOff_.store(true);
        Publish();
    }
    // An open ends the break-off of an earlier close; the run's request stays.
    void EndBreakOff() {
        std::lock_guard<std::mutex> lock(mutex_);
        brokenOff_.store(false);
        Publish();
    }

    // Lifts the run's request for one operation that must reach the device even after a cancel
    // (the end of an upgrade); true when it was set. Pair with Restore.
    bool Suspend() {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool was = requested_.exchange(false);
        brokenOff_.store(false);
        Publish();
        return was;
    }
    void Restore(bool wasRequested) {
        if (wasRequested) *this = true;
    }

    // Readable while the flag is set.
    int fd() const { return event_.fd(); }
    // Sleeps up to `ms`, ending early when the flag is set.
    void WaitFor(uint32_t ms) const { const_cast<platform::Event&>(event_).Wait(static_cast<int>(ms)); }

private:
    // Under mutex_, so the event never disagrees with the two bits for long.
    void Publish() {
        if (requested_.load() || brokenOff_.load()) event_.Set();
        else event_.Reset();
    }

    std::mutex mutex_;
    std::atomic<bool> requested_{false};
    std::atomic<bool> brokenOff_{false};
    platform::Event event_{true};
};

}  // namespace kestrix
