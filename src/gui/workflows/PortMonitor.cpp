/*
 * Carries the core port list watch's listings to this object's thread. The watch calls
 * OnPortsListed on its own thread. That call queues Deliver, which stores the list and emits
 * PortsListed.
 */
#include "gui/workflows/PortMonitor.h"

namespace kestrix {

CPortMonitor::CPortMonitor(QObject* parent)
    : QObject(parent),
      m_watch(std::make_unique<PortListWatch>(static_cast<PortListObserver&>(*this))) {}

CPortMonitor::~CPortMonitor() {
    m_watch.reset();
}

void CPortMonitor::Start() {
    m_watch->Start();
}

void CPortMonitor::RequestScan() {
    m_watch->RequestScan();
}

void CPortMonitor::OnPortsListed(const std::vector<int>& ports, bool deviceChange) {
    // Calls still queued when the monitor goes are dropped with it.
    QMetaObject::invokeMethod(
        this, [this, ports, deviceChange] { Deliver(ports, deviceChange); }, Qt::QueuedConnection);
}

void CPortMonitor::Deliver(std::vector<int> ports, bool deviceChange) {
    // The first listing always counts as a change; later ones count only if the port list differs,
    // e.g. [3, 5] then [3, 5] with no device change emits false.
    const bool changed = !m_listed || ports != m_ports;
    m_ports = std::move(ports);
    m_listed = true;
    emit PortsListed(deviceChange || changed);
}

}  // namespace kestrix
