#pragma once

#include <memory>
#include <vector>

#include "core/workflows/PortChangeLoop.h"

namespace kestrix {

// Hears each listing of the USB serial ports. Called on the watch's thread, one call at a time;
// it must not call back into the watch.
class PortListObserver {
  public:
    virtual ~PortListObserver() = default;
    // `ports`: the port numbers, CDC first. `deviceChange`: the device watch saw a port come or
    // go since the listing before (a listing asked for or polled says false).
    virtual void OnPortsListed(const std::vector<int>& ports, bool deviceChange) = 0;
};

// The family pages' port watch: its thread (a PortChangeLoop) lists the USB serial ports when
// asked and whenever the device watcher (udev, the port-map folder) sees a device come or go,
// and reports each listing to its observer; it never opens a port. Where no watcher can be had
// it lists the ports every 2 s. The first listing comes as soon as the thread starts.
//
// Threads: Start, RequestScan and the destructor are called from the owner's thread;
// RequestScan never waits. The destructor ends the thread within 600 ms, or leaves it with its
// share of the state; once the destructor has returned the observer hears nothing more.
// Every thread of the program and the order locks are taken in: docs/threads.md.
class PortListWatch {
  public:
    explicit PortListWatch(PortListObserver& observer);
    ~PortListWatch();
    PortListWatch(const PortListWatch&) = delete;
    PortListWatch& operator=(const PortListWatch&) = delete;

    void Start();
    // Lists the ports again soon (several requests give one listing).
    void RequestScan();

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
    // Ends within 600 ms, or is let go with its share of the state.
    PortChangeLoop loop_;
};

}  // namespace kestrix
