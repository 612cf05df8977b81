#pragma once

#include <memory>
#include <string>

namespace kestrix::platform {

class Event;

// Tells when USB serial devices may have come or gone: the udev monitor (tty subsystem) where
// it runs, and inotify on the port-map folder's cdc/ and vcp/ sub-folders. Where neither can be
// had, fd() is -1 and the caller falls back to polling.
//
// Usage: poll fd() for input, then call Drain(), which consumes the pending notifications and
// says whether any of them was about a port.
class DeviceWatcher {
  public:
    explicit DeviceWatcher(const std::string& portMapFolder);
    ~DeviceWatcher();
    DeviceWatcher(const DeviceWatcher&) = delete;
    DeviceWatcher& operator=(const DeviceWatcher&) = delete;

    // One descriptor that becomes readable when something changed (an epoll set of the two).
    int fd() const { return epoll_; }
    bool Drain();

    // What woke a port-listing loop.
    struct Woken {
        bool stop = false;           // `stop` is set
        bool requested = false;      // `request` was set (and is consumed)
        bool deviceChanged = false;  // a port may have come or gone
        bool timedOut = false;       // the polling period ended (no watch could be had)
    };
    // Waits on `stop`, `request` (auto-reset) and, if `watcher` is given and works, the device
    // notifications; without one, for `pollFallbackMs` (negative: no limit). A signal ends the
    // wait with nothing set.
    static Woken WaitForChange(Event& stop, Event& request, DeviceWatcher* watcher,
                               int pollFallbackMs);

  private:
    void WatchFolder();

    int epoll_ = -1;
    int inotify_ = -1;
    std::string folder_;
    struct Udev;
    std::unique_ptr<Udev> udev_;
};

}  // namespace kestrix::platform
