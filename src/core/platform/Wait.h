#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace kestrix::platform {

class Event;
class DeviceWatcher;
class InterruptWatch;
class SerialTty;

// Something a thread can sleep on together with others: an event that is set, a port with
// bytes to read (or whose device has gone), a device watch with news, an interrupt. What it is
// underneath is the platform's business; the object it came from must outlive every wait on it.
// A default one is never ready: a wait on it alone is a bounded sleep.
class Waitable {
  public:
    Waitable() = default;
    bool operator==(const Waitable&) const = default;

  private:
    friend class Event;
    friend class DeviceWatcher;
    friend class InterruptWatch;
    friend class SerialTty;
    friend int WaitAny(std::span<const Waitable> items, int timeoutMs);

    explicit Waitable(intptr_t native) : native_(native) {}
    intptr_t native_ = -1;
};

// What WaitAny returns when the time ran out.
constexpr int kWaitTimedOut = -1;

// Waits until one of `items` is ready, or for at most `timeoutMs` (negative: no limit). Returns
// the index of a ready item, the lowest when several are, else kWaitTimedOut. Nothing is
// consumed: an auto-reset event stays set until its owner resets it. A signal that reaches the
// thread does not end the wait early.
int WaitAny(std::span<const Waitable> items, int timeoutMs);
inline int WaitAny(std::initializer_list<Waitable> items, int timeoutMs) {
    return WaitAny(std::span<const Waitable>(items.begin(), items.size()), timeoutMs);
}

}  // namespace kestrix::platform
