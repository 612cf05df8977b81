#pragma once

#include <cstdint>
#ifdef _WIN32
#include <mutex>
#endif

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
#ifdef _WIN32
    Waitable WaitHandle() const {
        return Waitable(handle_);
    }
#else
    Waitable WaitHandle() const {
        return Waitable(fd_);
    }
#endif
#ifdef __linux__
    // Readable while the event is set: for the simulator's pseudo-terminal host, which polls
    // it together with its own descriptors.
    int fd() const {
        return fd_;
    }
#endif

  private:
    bool TryConsume();

#ifdef _WIN32
    // An event handle, and whether it is set (consumed under the lock).
    intptr_t handle_ = -1;
    mutable std::mutex mutex_;
    bool set_ = false;
#else
    int fd_ = -1;
#endif
    bool manualReset_;
};

}  // namespace kestrix::platform
