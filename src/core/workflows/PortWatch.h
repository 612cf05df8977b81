#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/device/UsbDevInterface.h"
#include "core/packages/DevTypeInfo.h"
#include "core/workflows/PortIdentify.h"

namespace kestrix {

class CConfigHelper;
class CTraceLog;

// What the generic panel learns from its port watch. Called on the watch's thread.
class PortWatchObserver {
  public:
    virtual ~PortWatchObserver() = default;
    // A scan ended: the product's name (or "No Device Connect") and what may be started follow
    // from the ports now known.
    virtual void OnScanEnded() = 0;
    // A new port's identification ended (answered or not), before its scan ends; ports of one
    // scan are identified concurrently, so they come in the order they are known.
    virtual void OnPortIdentified(const PortIdentity& result) {}
};

// The generic panel's device side: lists the USB serial ports, identifies the new ones (all at
// once; see PortIdentifier), keeps the connected handhelds and the product they are, and tells
// an open batch or multi-port run of arrivals and removals as each is known. New ports are asked
// with the family of the product named (SetProduct), else of the product served while a
// handheld of it is connected, alone; with no product, with every family in turn, the one
// remembered for the handheld first.
//
// A port is known by its name and its connection: a handheld pulled and plugged in again between
// two scans (during a long one, say) is a removal and a new arrival, not the device that was there.
//
// No arrival is lost: the device watch is set up before the first scan lists the ports, so a
// handheld plugged while a scan runs (the first one included, even one run by Scan() before
// Start()) leaves an event that makes the watch thread scan again. Scans run one at a time.
//
// Everything the scan changes (the lists, the product, the current port, "several") is guarded
// by one lock, held for each change and for each copy a reader takes; device I/O happens outside
// it.
//
// Thread-safety: construction, Start and the destructor come from the owner's thread (the
// destructor waits up to 600 ms for the watch thread); ShowPanel, RequestScan, DeviceChanged,
// SetActive, SetProduct, Get and the run hooks' setters from any thread, and never wait on a
// device; Scan from any thread, one scan running at a time (it waits on devices). The observer
// and the hooks are called on the watch's threads.
// Locks, in the order they are taken: the scan lock (one scan at a time; held across the scan
// and its device work), then one of the state lock, the hooks lock, the observer lock and the
// watch thread's own (PortChangeLoop: the device watcher's creation), never two of them
// together. Inside the state lock a running identification may be cancelled (its
// own locks are taken within); inside the hooks lock a hook runs (an open run's locks within).
// Every thread of the program and the order locks are taken in: docs/threads.md.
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
    // Hooks run on the watch's threads (arrivals on the identifying ones), one at a time, and
    // must not call back into the watch; once
    // ClearRunHooks has returned, none runs any more.
    struct RunHooks {
        std::function<void(const std::string& portName)> portAdded;
        std::function<void(const std::string& portName, bool sameProduct)> portRemoved;
    };

    // `memoryPath`: where the families that answered are remembered; by default the user's
    // state folder (FamilyMemory::DefaultPath), empty for nowhere.
    PortWatch(CConfigHelper& catalogue, PortWatchObserver& observer, CTraceLog* trace = nullptr);
    PortWatch(CConfigHelper& catalogue, PortWatchObserver& observer, CTraceLog* trace,
              std::string memoryPath);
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
    // Inactive (the panel is hidden): a running scan's identification is cancelled, so its ports
    // are closed within a pause, and scans identify no new port until it is active again. Never
    // waits: safe on the GUI thread.
    void SetActive(bool active);

    // The product a front end was told to serve (kestrix-cli batch --product P): new ports are
    // asked with its family alone; only while no handheld of it is connected and none of a
    // scan's new ports answered that family are they asked with the others, to tell what is
    // plugged in instead. A programmer still in its application answers with a model of its
    // application, which the catalogue does not know; for a programmer product it is taken as
    // this product, whose runs switch it to its loader first. An empty record names none. Set
    // before the first scan.
    void SetProduct(const DevTypeInfo& product);

    Snapshot Get() const;
    void SetRunHooks(RunHooks hooks);
    void ClearRunHooks();

    // One scan, on the caller's thread (the watch thread runs the same).
    void Scan();

    // The ports of the system: port name -> its connection (platform::ConnectionOf), which
    // tells a handheld plugged in again on the same port from the one that was there.
    static std::map<std::string, std::string> ListUsbPorts();

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace kestrix
