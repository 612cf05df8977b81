#include "core/workflows/PortListWatch.h"

#include <mutex>

#include "core/device/SearchUsbPort.h"
#include "core/platform/DeviceWatcher.h"
#include "core/platform/Event.h"
#include "core/platform/PortMap.h"

namespace kestrix {

namespace {
constexpr int kPollFallbackMs = 2000;
}  // namespace

struct PortListWatch::Shared {
    platform::Event stop{true};
    platform::Event scan{false};  // auto-reset: several requests give one listing
    std::mutex mutex;             // guards `observer`; held for each report
    PortListObserver* observer = nullptr;

    void Run() {
        platform::DeviceWatcher watcher(platform::PortMap::Current().folder());
        bool first = true;
        while (!stop.IsSet()) {
            platform::DeviceWatcher::Woken woken;
            if (first)
                woken.requested = true;  // the first listing is not waited for
            else
                woken =
                    platform::DeviceWatcher::WaitForChange(stop, scan, &watcher, kPollFallbackMs);
            first = false;
            if (stop.IsSet()) break;
            if (!(woken.requested || woken.timedOut || woken.deviceChanged)) continue;
            std::vector<int> ports;
            CSearchUsbPort::Scan(ports);
            std::lock_guard<std::mutex> lock(mutex);
            if (observer != nullptr) observer->OnPortsListed(ports, woken.deviceChanged);
        }
    }
};

PortListWatch::PortListWatch(PortListObserver& observer) : shared_(std::make_shared<Shared>()) {
    shared_->observer = &observer;
}

PortListWatch::~PortListWatch() {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->observer = nullptr;
    }
    shared_->stop.Set();
    thread_.Stop();
}

void PortListWatch::Start() {
    if (thread_.Running()) return;
    auto shared = shared_;
    thread_.Start([shared] { shared->Run(); });
}

void PortListWatch::RequestScan() {
    shared_->scan.Set();
}

}  // namespace kestrix
