/*
 * Runs one thread that waits on the stop event, the request event and, optionally, a device
 * watcher, and calls the handler for each reason it woke, until stop is set. What the thread uses
 * lives in Shared, which its lambda owns a share of, so a thread that Stop stopped waiting for can
 * go on safely. The watcher is made once, under the mutex, by whichever comes first: Watch or the
 * thread's start.
 */
#include "core/workflows/PortChangeLoop.h"

#include <mutex>

#include "core/platform/DeviceWatcher.h"
#include "core/platform/Event.h"
#include "core/platform/PortMap.h"

namespace kestrix {

struct PortChangeLoop::Shared {
    // Manual-reset, unlike `request`, so once set it stays seen by every later wait and check.
    platform::Event stop{true};
    platform::Event request{false};  // auto-reset: several requests give one wake
    std::mutex mutex;                // the watcher's creation
    std::unique_ptr<platform::DeviceWatcher> watcher;

    // Once made, the watcher stays until the loop goes: the thread may wait on it unlocked.
    platform::DeviceWatcher* EnsureWatcher() {
        std::lock_guard<std::mutex> lock(mutex);
        if (!watcher)
            watcher =
                std::make_unique<platform::DeviceWatcher>(platform::PortMap::Current().folder());
        return watcher.get();
    }

    void Run(const Handler& handler, bool watchDevices) {
        platform::DeviceWatcher* devices = watchDevices ? EnsureWatcher() : nullptr;
        while (!stop.IsSet()) {
            const platform::DeviceWatcher::Woken woken = platform::DeviceWatcher::WaitForChange(
                stop, request, devices, watchDevices ? kPollFallbackMs : -1);
            // Checked again so that a stop arriving with another reason ends the loop instead of
            // calling the handler.
            if (woken.stop || stop.IsSet()) break;
            Wake wake;
            wake.requested = woken.requested;
            wake.deviceChanged = woken.deviceChanged;
            wake.timedOut = woken.timedOut;
            // A signal ends the wait with no reason to look.
            if (wake.requested || wake.deviceChanged || wake.timedOut) handler(wake);
        }
    }
};

PortChangeLoop::PortChangeLoop() : shared_(std::make_shared<Shared>()) {}

PortChangeLoop::~PortChangeLoop() {
    Stop();
}

bool PortChangeLoop::Start(Handler handler, bool watchDevices) {
    // A second Start returns false and leaves the running thread and its handler as they are.
    if (started_) return false;
    started_ = true;
    auto shared = shared_;
    return thread_.Start([shared, handler = std::move(handler), watchDevices] {
        shared->Run(handler, watchDevices);
    });
}

void PortChangeLoop::Request() {
    shared_->request.Set();
}

void PortChangeLoop::Watch() {
    shared_->EnsureWatcher();
}

void PortChangeLoop::RequestStop() {
    shared_->stop.Set();
}

bool PortChangeLoop::Stopping() const {
    return shared_->stop.IsSet();
}

void PortChangeLoop::Stop() {
    // Set before waiting, so the thread's wait ends at once and the bounded wait only covers a
    // handler still running.
    RequestStop();
    thread_.Stop();
}

}  // namespace kestrix
