#pragma once

#include <QObject>
#include <memory>
#include <thread>
#include <vector>

namespace kestrix {

// The family panels' view of the USB serial ports. One thread lists the ports whenever a
// panel asks and whenever the device watcher (udev, the port-map folder) sees a device come
// or go, and hands the list to the window thread by a queued call: the window thread never
// scans itself. Where no watcher can be had the thread lists the ports every 2 s.
class CPortMonitor : public QObject {
    Q_OBJECT
  public:
    explicit CPortMonitor(QObject* parent = nullptr);
    // Ends the thread (within 600 ms; past that it is abandoned with its share of the state).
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

  public:
    struct Shared;

  private:
    void Deliver(std::vector<int> ports, bool deviceChange);

    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
    std::vector<int> m_ports;
    bool m_listed = false;
};

}  // namespace kestrix
