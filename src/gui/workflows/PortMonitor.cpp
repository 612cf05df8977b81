#include "gui/workflows/PortMonitor.h"

#include <poll.h>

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
        const int watchFd = watcher.fd();
        bool first = true;
        while (!stop.IsSet()) {
            pollfd p[3] = {{stop.fd(), POLLIN, 0}, {scan.fd(), POLLIN, 0}, {watchFd, POLLIN, 0}};
            const int timeout = watchFd >= 0 ? -1 : kPollFallbackMs;
            const int r = first ? 0 : poll(p, watchFd >= 0 ? 3 : 2, timeout);
            if (r < 0) continue;  // a signal; the stop event is looked at again
            if (stop.IsSet()) break;
            bool change = false;
            bool list = first || r == 0;
            first = false;
            if ((p[1].revents & POLLIN) && scan.Wait(0)) list = true;
            if (watchFd >= 0 && (p[2].revents & POLLIN) && watcher.Drain()) change = list = true;
            if (!list) continue;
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
