#pragma once

#include <QObject>
#include <memory>
#include <vector>

#include "core/workflows/PortListWatch.h"

namespace kestrix {

// The family panels' view of the USB serial ports: the core's port list watch, its listings
// handed to the window thread by queued calls. The window thread never lists the ports itself.
// Every thread of the program and the order locks are taken in: docs/threads.md.
class CPortMonitor : public QObject, private PortListObserver {
    Q_OBJECT
  public:
    explicit CPortMonitor(QObject* parent = nullptr);
    // Ends the watch first (see PortListWatch): no listing reaches a monitor that is going.
    ~CPortMonitor() override;

    void Start();
    // Lists the ports again soon; PortsListed follows.
    void RequestScan();
    // The ports of the last listing, CDC first (window thread).
    const std::vector<int>& Ports() const { return m_ports; }
    // Whether any listing arrived yet.
    bool HasListed() const { return m_listed; }

  signals:
    // A listing ended; `deviceChange` when a device came or went since the one before.
    void PortsListed(bool deviceChange);

  private:
    void OnPortsListed(const std::vector<int>& ports, bool deviceChange) override;  // watch thread
    void Deliver(std::vector<int> ports, bool deviceChange);

    std::vector<int> m_ports;
    bool m_listed = false;
    std::unique_ptr<PortListWatch> m_watch;
};

}  // namespace kestrix
