#pragma once

#include <cstdint>

namespace kestrix::platform {

// A manual- or auto-reset event that can also be waited on together with file descriptors
// (it is an eventfd underneath): a monitor thread polls a port and its shutdown event at once.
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
    // Readable while the event is set.
    int fd() const { return fd_; }

  private:
    bool TryConsume();

    int fd_ = -1;
    bool manualReset_;
};

}  // namespace kestrix::platform
