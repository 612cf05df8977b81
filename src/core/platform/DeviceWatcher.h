#pragma once

#include <memory>
#include <string>

#include "core/platform/Wait.h"

namespace kestrix::platform {

class Event;

// Tells when USB serial devices may have come or gone: the udev monitor (tty subsystem) where
// it runs, and inotify on the port-map folder's cdc/ and vcp/ sub-folders; on Windows, the
// configuration manager's notifications for serial port interfaces. Where none can be had,
// Works() is false and the caller falls back to polling.
//
// Usage: wait on WaitHandle() (WaitAny), then call Drain(), which consumes the pending
// notifications and says whether any of them was about a port.
class DeviceWatcher {
  public:
    explicit DeviceWatcher(const std::string& portMapFolder);
    ~DeviceWatcher();
    DeviceWatcher(const DeviceWatcher&) = delete;
    DeviceWatcher& operator=(const DeviceWatcher&) = delete;

#ifdef _WIN32
    // Whether the system tells of arrivals and removals (configuration-manager notifications).
    bool Works() const {
        return told_;
    }
    // Ready when something changed (an event the notifications and in-process plugs set): the
    // plugs of this process are heard even where the system tells nothing.
    Waitable WaitHandle() const {
        return wait_;
    }
#else
    // Whether any notification can be had.
    bool Works() const {
        return epoll_ >= 0;
    }
    // Ready when something changed (an epoll set of the two underneath); never ready when
    // nothing works.
    Waitable WaitHandle() const {
        return Waitable(epoll_);
    }
#endif
    bool Drain();

    // What woke a port-listing loop.
    struct Woken {
        bool stop = false;           // `stop` is set
        bool requested = false;      // `request` was set (and is consumed)
        bool deviceChanged = false;  // a port may have come or gone
        bool timedOut = false;       // the polling period ended (no watch could be had)
    };
    // Waits on `stop`, `request` (auto-reset) and, if `watcher` is given, what it hears; unless
    // the watcher works, for at most `pollFallbackMs` (negative: no limit).
    static Woken WaitForChange(Event& stop, Event& request, DeviceWatcher* watcher,
                               int pollFallbackMs);

  private:
    void WatchFolder();

    int epoll_ = -1;
    // Plugs and unplugs of ports inside this process (InProcessPorts) under the folder.
    std::shared_ptr<Event> inProcess_;
    int inotify_ = -1;
    std::string folder_;
    struct Udev;
    std::unique_ptr<Udev> udev_;
#ifdef _WIN32
    Waitable wait_;
    bool told_ = false;
#endif
};

}  // namespace kestrix::platform
