#include "core/workflows/PortJob.h"

#include <algorithm>
#include <cstdio>

#include "core/device/ProductFactory.h"
#include "core/platform/PortMap.h"
#include "core/workflows/TransferSequence.h"

namespace kestrix {

namespace {

using namespace transfer_code;
using namespace programmer_timing;

// The rows' percentage status: "Upgrading... 50%".
constexpr const char* kPercentFormat = "%s %d%%";
// Where a load's temporary device object is registered: no port has an empty name.
const std::string kLoaderKey;

class JobReporter : public TransferReporter {
  public:
    JobReporter(CUsbDevInterface& dev, const TransferStyle& style, PortJobHost& host)
        : dev_(dev), style_(style), host_(host) {}

    void Status(const std::string& text) override { host_.status(text); }
    // The cell is rewritten only when the whole-number percentage changes.
    void Progress(uint32_t done, uint32_t blocks) override {
        if (done == 0 || blocks == 0) return;
        const int percent = static_cast<int>(static_cast<uint64_t>(done) * 100 / blocks);
        if (percent == lastPercent_) return;
        lastPercent_ = percent;
        char text[64];
        std::snprintf(text, sizeof text, kPercentFormat, style_.writeText.c_str(), percent);
        host_.status(text);
    }
    void Wait(uint32_t ms) override { dev_.CancelRequested.WaitFor(ms); }

  private:
    CUsbDevInterface& dev_;
    const TransferStyle& style_;
    PortJobHost& host_;
    int lastPercent_ = 0;
};

// Switches a programmer relative to its loader; false when it never came back.
bool ReconnectProgrammer(CUsbDevInterface& dev, int port, PortJobHost& host) {
    if (dev.SwitchToLoader() != 0) return true;
    dev.ClosePort();
    if (host.stop.Wait(kReconnectFirstWaitMs)) return false;
    for (int i = 0; i < kReconnectTries; ++i) {
        if (dev.OpenPort(port)) {
            // OpenPort clears the cancel flag: a close asked for meanwhile must still be seen.
            if (host.stop.IsSet()) dev.CancelRequested = true;
            return true;
        }
        if (host.stop.Wait(kReconnectRetryWaitMs)) return false;
    }
    return false;
}

}  // namespace

PortListSource FixedPortList(std::vector<DevTypeInfo> ports) {
    return [ports = std::move(ports)] { return ports; };
}

PortListSource WatchedPortList(PortWatch& watch) {
    return [&watch] { return watch.Get().connected; };
}

void ActiveDevices::Add(const std::string& port, std::shared_ptr<CUsbDevInterface> device) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.emplace(port, std::move(device));
}

void ActiveDevices::Remove(const std::string& port, const CUsbDevInterface* device) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [first, last] = devices_.equal_range(port);
    for (auto it = first; it != last; ++it) {
        if (it->second.get() == device) {
            devices_.erase(it);
            return;
        }
    }
}

void ActiveDevices::Cancel(const std::string& port) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [first, last] = devices_.equal_range(port);
    for (auto it = first; it != last; ++it) it->second->CancelRequested = true;
}

void ActiveDevices::CancelAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [port, device] : devices_) device->CancelRequested = true;
}

WorkerSlots::~WorkerSlots() {
    // Every thread has emptied (and detached) its own slot or was abandoned; a joinable thread
    // here would end the process.
    for (auto& slot : slots_)
        if (slot.thread.joinable()) slot.thread.detach();
}

bool WorkerSlots::StartIfEmpty(size_t i, std::function<void()> body,
                               std::function<void(bool allEmpty)> ended) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = slots_.at(i);
    if (slot.busy) return false;
    slot.busy = true;
    const uint64_t generation = ++slot.generation;
    // The thread cannot empty its slot before this assignment: it needs the lock held here.
    slot.thread =
        std::thread([this, i, generation, body = std::move(body), ended = std::move(ended)] {
            body();
            bool allEmpty;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                Slot& own = slots_[i];
                if (own.generation == generation) {
                    own.thread.detach();
                    own.busy = false;
                }
                allEmpty = !AnyBusyLocked();
                ++finishing_;
                changed_.notify_all();
            }
            if (ended) ended(allEmpty);
            std::lock_guard<std::mutex> guard(mutex_);
            --finishing_;
            changed_.notify_all();
        });
    return true;
}

bool WorkerSlots::AnyBusyLocked() const {
    return std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.busy; });
}

bool WorkerSlots::AnyBusy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return AnyBusyLocked();
}

bool WorkerSlots::WaitOrAbandon(size_t i, uint32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& slot = slots_.at(i);
    if (changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !slot.busy; }))
        return true;
    slot.thread.detach();
    slot.busy = false;
    ++slot.generation;  // the abandoned thread no longer owns the slot
    ++abandoned_;
    changed_.notify_all();
    return false;
}

bool WorkerSlots::WaitAllEmpty(uint32_t ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                             [&] { return !AnyBusyLocked() && finishing_ == 0; });
}

size_t WorkerSlots::Abandoned() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return abandoned_;
}

int RunPortJob(const DevTypeInfo& product, const std::string& portName, int updateKind,
               const std::vector<uint8_t>& image, PortJobHost& host) {
    std::shared_ptr<CUsbDevInterface> dev =
        CProductFactory::Create(static_cast<uint32_t>(product.USBType));
    if (!dev) return kFailed;
    dev->SetDevType(static_cast<uint32_t>(product.DevType));
    dev->UpdateKind = static_cast<uint32_t>(updateKind);
    // The number after "COM"; 0 when none follows.
    const int port = std::max(0, platform::PortNumberFromName(portName));
    if (!dev->OpenPort(port)) return kPortNotOpened;

    // Registered as soon as the port is open, so that a close or an unplug also breaks off the
    // programmer's switch to its loader. A close that came before the registration is applied
    // here: the stop flag is set before the registered devices are cancelled.
    host.active.Add(portName, dev);
    if (host.stop.IsSet()) dev->CancelRequested = true;

    int code = kPortNotOpened;
    if (product.USBType != usb_type::kProgrammer || !IsProgrammerRelative(product.DevType) ||
        ReconnectProgrammer(*dev, port, host)) {
        static const TransferStyle style = TransferStyle::PortRun();
        JobReporter reporter(*dev, style, host);
        if (product.USBType == usb_type::kProgrammer && product.DevType == dev_type::kKora) {
            // Neither result decides anything: the sequence's own steps fail if the loader is
            // not there.
            dev->RestartToLoader(kRestartDelayMs);
            reporter.Wait(kRestartDelayMs);
            dev->WaitLoaderReady();
        }
        code = RunTransfer(*dev, product, image, style, reporter).code;
    }
    if (dev->IsPortOpen()) dev->ClosePort();
    host.active.Remove(portName, dev.get());
    return code;
}

UpdateLoadResult LoadPortRunImage(const DevTypeInfo& product, int updateKind,
                                  const std::string& path, ActiveDevices& active) {
    UpdateLoadRequest request;
    request.product = product;
    request.updateKind = updateKind;
    request.programmerName = [&](const std::string& devName) -> std::string {
        std::shared_ptr<CUsbDevInterface> dev =
            CProductFactory::Create(static_cast<uint32_t>(product.USBType));
        if (!dev) return {};
        active.Add(kLoaderKey, dev);
        std::string name = dev->FindDevice(devName) == 0 ? dev->DevName : std::string();
        dev->ClosePort();
        active.Remove(kLoaderKey, dev.get());
        return name;
    };
    UpdateLoadResult result = LoadUpdateFile(path, request, UpdateLoadRules::BatchOrMultiPortRun());
    // An empty image would have the handheld erased and given nothing, and then be reported as
    // a success.
    if (result.ok() && result.image.empty()) {
        result.error = UpdateLoadError::EmptyFile;
    }
    return result;
}

}  // namespace kestrix
