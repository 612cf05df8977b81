#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/workflows/BoundedThread.h"

namespace kestrix {

// The one thread that watches the USB serial ports for both port watches (the family pages'
// listing and the generic panel's scans): it waits for a reason to look at the ports again and
// hands each to its owner. A reason is a request (several requests before the thread wakes give
// one), a port the device watcher (udev, the port-map folder) saw come or go, or, where no
// watcher can be had, the end of a 2 s polling period. It never opens a port itself.
//
//   PortChangeLoop loop;
//   loop.Start([state](const PortChangeLoop::Wake& w) { ... list the ports ... });
//   loop.Request();  // look again soon
//   loop.Stop();     // or let the destructor do it
//
// Threads: Start, Stop and the destructor come from the owner's thread; Request, Watch,
// RequestStop and Stopping from any thread, and never wait (Watch sets the watcher up the first
// time, on the caller's thread). The handler runs on the loop's thread, one wake at a time; it
// must own a share of everything it uses (it may outlive the owner, see Stop), and may own a
// share of the object that holds the loop: the loop is then let go if it goes on its own thread.
// The loop's one lock guards the watcher's creation and is never held while the handler runs.
// Every thread of the program and the order locks are taken in: docs/threads.md.
class PortChangeLoop {
  public:
    // Why the thread woke; at least one is set.
    struct Wake {
        bool requested = false;      // Request was called
        bool deviceChanged = false;  // the watcher saw a port come or go
        bool timedOut = false;       // the polling period ended (no watcher could be had)
    };
    using Handler = std::function<void(const Wake&)>;

    // What Stop waits for the thread at most.
    static constexpr uint32_t kStopWaitMs = 600;
    // The polling period where no device watcher can be had.
    static constexpr int kPollFallbackMs = 2000;

    PortChangeLoop();
    // Stop.
    ~PortChangeLoop();
    PortChangeLoop(const PortChangeLoop&) = delete;
    PortChangeLoop& operator=(const PortChangeLoop&) = delete;

    // Starts the thread (once; false when it was started before). With `watchDevices` the device
    // watcher is set up as the thread starts (if Watch has not done so) and its changes, or the
    // polling period, wake the thread; without, only requests do.
    bool Start(Handler handler, bool watchDevices = true);
    // Wakes the thread soon. Made before Start, it wakes the thread as soon as it starts.
    void Request();
    // Sets the device watcher up now if it is not yet: every change from now on leaves a wake
    // behind. For an owner that lists the ports itself before the thread first waits.
    void Watch();
    // The thread is to end: its wait ends and it wakes no more; a handler running may end
    // early by asking Stopping.
    void RequestStop();
    bool Stopping() const;
    // RequestStop, then waits up to kStopWaitMs for the thread; one still busy in its handler
    // then is let go with its share of the loop.
    void Stop();

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
    BoundedThread thread_{kStopWaitMs};
    bool started_ = false;
};

}  // namespace kestrix
