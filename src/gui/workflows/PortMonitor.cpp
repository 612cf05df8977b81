#include "gui/workflows/PortMonitor.h"

#include <mutex>

#include "core/device/SearchUsbPort.h"
#include "core/platform/DeviceWatcher.h"
#include "core/platform/Event.h"
#include "core/platform/PortMap.h"

namespace kestrix {

namespace {
constexpr int kStopWaitMs = 600;
constexpr int kPollFallbackMs = 2000;
}  // namespace

struct CPortMonitor::Shared {
    platform::Event stop{true};
    platform::Event scan{false};  // auto-reset: several requests give one listing
    platform::Event ended{true};
    std::mutex mutex;  // guards `owner`
    CPortMonitor* owner = nullptr;

    void Run() {
        platform::DeviceWatcher watcher(platform::PortMap::Current().folder());
        bool first = true;
        while (!stop.IsSet()) {
            platform::DeviceWatcher::Woken woken;
            if (first) woken.requested = true;  // the first listing is not waited for
            else woken = platform::DeviceWatcher::WaitForChange(stop, scan, &watcher, kPollFallbackMs);
            first = false;
            if (stop.IsSet()) break;
            const bool change = woken.deviceChanged;
            if (!(woken.requested || woken.timedOut || change)) continue;
            std::vector<int> ports;
            CSearchUsbPort::Scan(ports);
            std::lock_guard<std::mutex> lock(mutex);
            if (owner != nullptr) {
                CPortMonitor* target = owner;
                QMetaObject::invokeMethod(
                    target, [target, ports, change] { target->Deliver(ports, change); },
                    Qt::QueuedConnection);
            }
        }
        ended.Set();
    }
};

CPortMonitor::CPortMonitor(QObject* parent) : QObject(parent), m_shared(std::make_shared<Shared>()) {
    m_shared->owner = this;
}

CPortMonitor::~CPortMonitor() {
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->owner = nullptr;
    }
    if (!m_thread.joinable()) return;
    m_shared->stop.Set();
    if (m_shared->ended.Wait(kStopWaitMs)) {
        m_thread.join();
    } else {
        m_thread.detach();
    }
}

void CPortMonitor::Start() {
    if (m_thread.joinable()) return;
    auto shared = m_shared;
    m_thread = std::thread([shared] { shared->Run(); });
}

void CPortMonitor::RequestScan() {
    m_shared->scan.Set();
}

void CPortMonitor::Deliver(std::vector<int> ports, bool deviceChange) {
    const bool changed = !m_listed || ports != m_ports;
    m_ports = std::move(ports);
    m_listed = true;
    emit PortsListed(deviceChange || changed);
}

}  // namespace kestrix
