#pragma once

#include <cstdint>

#include "core/platform/Wait.h"

namespace kestrix::platform {

// A manual- or auto-reset event that can also be waited on together with ports, watches and
// other events (WaitAny): a monitor thread sleeps on a port and its shutdown event at once.
class Event {
  public:
    explicit Event(bool manualReset, bool initiallySet = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // Waits until set, or for at most `timeoutMs` (negative: no limit). True when it was set;
    // an auto-reset event is then reset by this waiter.
    bool Wait(int timeoutMs = -1);
    // Ready while the event is set.
    Waitable WaitHandle() const { return Waitable(fd_); }
#ifdef __linux__
    // Readable while the event is set: for the simulator's pseudo-terminal host, which polls
    // it together with its own descriptors.
    int fd() const {
        return fd_;
    }
#endif

  private:
    bool TryConsume();

    int fd_ = -1;
    bool manualReset_;
};

}  // namespace kestrix::platform
