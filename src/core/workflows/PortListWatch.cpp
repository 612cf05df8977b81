/*
 * Lists the ports on a PortChangeLoop thread and reports each list to the observer under a shared
 * lock; the loop's callback holds its own share of that state, so a thread let go still has it
 * after the watch is gone.
 */
#include "core/workflows/PortListWatch.h"

#include <mutex>

#include "core/device/SearchUsbPort.h"

namespace kestrix {

struct PortListWatch::Shared {
    std::mutex mutex;  // guards `observer`; held for each report
    PortListObserver* observer = nullptr;

    void List(const PortChangeLoop::Wake& wake) {
        std::vector<int> ports;
        CSearchUsbPort::Scan(ports);
        // Scanned before locking, so clearing the observer waits only for a report, never for a
        // scan.
        std::lock_guard<std::mutex> lock(mutex);
        if (observer != nullptr) observer->OnPortsListed(ports, wake.deviceChanged);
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
    loop_.Stop();
}

void PortListWatch::Start() {
    auto shared = shared_;
    // The first listing is not waited for.
    if (loop_.Start([shared](const PortChangeLoop::Wake& wake) { shared->List(wake); }))
        loop_.Request();
}

void PortListWatch::RequestScan() {
    loop_.Request();
}

}  // namespace kestrix
