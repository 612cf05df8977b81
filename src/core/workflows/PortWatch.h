#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/device/UsbDevInterface.h"
#include "core/packages/DevTypeInfo.h"

namespace kestrix {

class CConfigHelper;
class CTraceLog;
namespace platform {
class Event;
}

// What the generic panel learns from its port watch. Called on the watch's thread.
class PortWatchObserver {
public:
    virtual ~PortWatchObserver() = default;
    // A scan ended: show the product's name (or "No Device Connect") and recompute the buttons.
    virtual void OnScanEnded() = 0;
};

// The generic panel's device side: lists the USB serial ports, identifies each new one by
// asking for its name with each protocol family in turn, keeps the connected handhelds and the
// product they are, and tells an open batch or multi-port run of arrivals and removals.
//
// Everything the scan changes (the lists, the product, the current port, "several") is guarded
// by one lock, held for each change and for each copy a reader takes; device I/O happens outside
// it.
class PortWatch {
public:
    // The fixed port name of the pass-through interface.
    static constexpr const char* kPassThruPortName = "44543630";

    struct Snapshot {
        DevTypeInfo product;
        int currentPort = -1;
        bool several = false;
        std::vector<DevTypeInfo> connected;  // DevId holds the port name

        bool HasProduct() const { return !product.DevName.empty(); }
    };

    // Hooks of an open batch or multi-port run, set while it is open. `portAdded` hears of a new
    // device of the product's DevName; `portRemoved` of a device that went, with whether it was
    // of the product's DevName (the batch run only cares for those, the multi-port run for all).
    // Hooks run on the watch thread and must not call back into the watch; once
    // ClearRunHooks has returned, none runs any more.
    struct RunHooks {
        std::function<void(const std::string& portName)> portAdded;
        std::function<void(const std::string& portName, bool sameProduct)> portRemoved;
    };

    PortWatch(CConfigHelper& catalogue, PortWatchObserver& observer, CTraceLog* trace = nullptr);
    // Ends the watch thread (it ends within 600 ms; if not, it is abandoned with a share of all
    // it uses).
    ~PortWatch();
    PortWatch(const PortWatch&) = delete;
    PortWatch& operator=(const PortWatch&) = delete;

    // Starts the watch thread: it scans when asked and, with `watchDevices`, whenever a device
    // arrives or goes (udev and the port-map folder; polling every 2 s where neither works).
    void Start(bool watchDevices = true);
    // The panel is shown: forget everything and scan.
    void ShowPanel();
    void RequestScan();
    // A device came or went: scan while the panel is active, otherwise start afresh next time.
    void DeviceChanged();
    void SetActive(bool active);

    Snapshot Get() const;
    void SetRunHooks(RunHooks hooks);
    void ClearRunHooks();

    // One scan, on the caller's thread (the watch thread runs the same).
    void Scan();

    // The ports of the system: port name -> record with only DevId filled.
    static std::map<std::string, DevTypeInfo> ListUsbPorts();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace kestrix
