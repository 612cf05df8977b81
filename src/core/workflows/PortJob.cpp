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
    JobReporter(CancelToken cancel, const TransferStyle& style, PortJobHost& host,
                const CUsbDevInterface& dev)
        : cancel_(std::move(cancel)), style_(style), host_(host), dev_(dev) {}

    void Status(const std::string& text) override {
        TellName();
        host_.status({text, -1, {}});
    }
    // The device's name is learnt by the sequence on this thread, so it is read here unlocked.
    void TellName() {
        if (named_ || !host_.named || dev_.DevName().empty()) return;
        named_ = true;
        host_.named(dev_.DevName());
    }
    // The cell is rewritten only when the whole-number percentage changes.
    void Progress(uint32_t done, uint32_t blocks) override {
        if (done == 0 || blocks == 0) return;
        const int percent = static_cast<int>(static_cast<uint64_t>(done) * 100 / blocks);
        if (percent == lastPercent_) return;
        lastPercent_ = percent;
        TellName();
        char text[64];
        std::snprintf(text, sizeof text, kPercentFormat, style_.writeText.c_str(), percent);
        host_.status({text, percent, {}});
    }
    void StepBegun(TransferStep step) override {
        if (host_.stepped) host_.stepped(step);
    }
    bool Cancelled() override { return cancel_.IsCancelled(); }
    void Wait(uint32_t ms) override { cancel_.WaitFor(ms); }

  private:
    const CancelToken cancel_;
    const TransferStyle& style_;
    PortJobHost& host_;
    const CUsbDevInterface& dev_;
    int lastPercent_ = 0;
    bool named_ = false;
};

// Switches a programmer relative to its loader; false when it never came back or the job was
// cancelled.
bool ReconnectProgrammer(CUsbDevInterface& dev, int port, JobReporter& job) {
    if (job.Cancelled()) return false;
    if (dev.SwitchToLoader() != newgen::result::kAccepted) return true;
    dev.ClosePort();
    job.Wait(kReconnectFirstWaitMs);
    for (int i = 0; i < kReconnectTries; ++i) {
        if (job.Cancelled()) return false;
        if (dev.OpenPort(port)) return true;
        job.Wait(kReconnectRetryWaitMs);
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

void ActiveDevices::Add(const std::string& port, const CUsbDevInterface* device,
                        CancelToken cancel) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.emplace(port, Entry{device, std::move(cancel)});
}

void ActiveDevices::Remove(const std::string& port, const CUsbDevInterface* device) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [first, last] = devices_.equal_range(port);
    for (auto it = first; it != last; ++it) {
        if (it->second.device == device) {
            devices_.erase(it);
            return;
        }
    }
}

void ActiveDevices::Cancel(const std::string& port) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [first, last] = devices_.equal_range(port);
    for (auto it = first; it != last; ++it) it->second.cancel.Cancel();
}

void ActiveDevices::CancelAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [port, entry] : devices_) entry.cancel.Cancel();
}

WorkerSlots::WorkerSlots(size_t count) : slots_(count) {
    // No bound of their own: StopAll gives each its bound.
    for (Slot& slot : slots_) slot.thread = std::make_unique<BoundedThread>(0);
}

WorkerSlots::~WorkerSlots() = default;

bool WorkerSlots::StartIfEmpty(size_t i, std::function<void()> body,
                               std::function<void(bool allEmpty)> ended) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = slots_.at(i);
    if (stopped_ || slot.busy) return false;
    // A thread that left this slot and still runs its `ended` (this very one, say) only has to
    // return: it is let go.
    if (slot.thread->Running()) slot.thread->Release();
    slot.busy = true;
    const uint64_t generation = ++slot.generation;
    // The thread cannot empty its slot before Start returns: it needs the lock held here.
    slot.thread->Start([this, i, generation, body = std::move(body), ended = std::move(ended)] {
        body();
        bool allEmpty;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            Slot& own = slots_[i];
            if (own.generation == generation) own.busy = false;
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

void WorkerSlots::StopAll(uint32_t msEach) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    // No slot starts again, so the threads are only this caller's to wait for, unlocked: a
    // thread needs the lock to leave its slot.
    for (Slot& slot : slots_) {
        if (slot.thread->Stop(msEach)) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        if (slot.busy) {
            slot.busy = false;
            ++slot.generation;  // the thread let go no longer owns the slot
        }
        ++abandoned_;
        changed_.notify_all();
    }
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

bool PortWentAway(const CUsbDevInterface& dev, const std::string& portName) {
    if (dev.PortHungUp()) return true;
    if (portName.empty()) return false;
    for (const auto& entry : platform::PortMap::Current().List()) {
        if (entry.comName == portName) return false;
    }
    return true;
}

RunResult RunPortJob(const DevTypeInfo& product, const std::string& portName, int updateKind,
                     const std::vector<uint8_t>& image, PortJobHost& host) {
    std::shared_ptr<CUsbDevInterface> dev = CProductFactory::Create(product.USBType);
    if (!dev) return RunResult::FailedAt(RunStage::Connect, kFailed);
    dev->SetDevType(static_cast<uint32_t>(product.DevType));
    dev->SetUpdateKind(static_cast<uint32_t>(updateKind));
    // The number after "COM"; 0 when none follows.
    const int port = std::max(0, platform::PortNumberFromName(portName));

    // The job's own cancel follows the run's, and the device object reads it: nothing the
    // device does lowers it. Registered before the port is opened, so that an unplug reaches
    // every step from the open on; one that came before the registration is seen here, since
    // the run changes its jobs before it cancels the registered ones.
    const CancelToken cancel = host.stop.Follow();
    dev->CancelRequested = cancel;
    host.active.Add(portName, dev.get(), cancel);
    if (host.wanted && !host.wanted()) cancel.Cancel();
    static const TransferStyle style = TransferStyle::PortRun();
    JobReporter job(cancel, style, host, *dev);

    RunResult result = RunResult::FailedAt(RunStage::Connect, kFailed);
    if (job.Cancelled()) {
        // Nothing was asked of the device.
        result.outcome = RunOutcome::Cancelled;
    } else if (!dev->OpenPort(port)) {
        result.code = kPortNotOpened;
    } else if (product.USBType == ProtocolKind::Programmer &&
               IsProgrammerRelative(product.DevType) && !ReconnectProgrammer(*dev, port, job)) {
        if (job.Cancelled())
            result.outcome = RunOutcome::Cancelled;
        else
            result.code = kPortNotOpened;
    } else {
        if (product.USBType == ProtocolKind::Programmer && product.DevType == dev_type::kKora &&
            !job.Cancelled()) {
            // Neither result decides anything: the sequence's own steps fail if the loader is
            // not there.
            dev->RestartToLoader(kRestartDelayMs);
            job.Wait(kRestartDelayMs);
            dev->WaitLoaderReady();
        }
        const TransferOutcome out = RunTransfer(*dev, product, image, style, job);
        result = RunResult::OfTransfer(out, job.Cancelled());
    }
    job.TellName();
    if (host.portGone && result.outcome == RunOutcome::Failed && result.stage != RunStage::File &&
        PortWentAway(*dev, portName)) {
        host.portGone();
    }
    if (dev->IsPortOpen()) dev->ClosePort();
    host.active.Remove(portName, dev.get());
    return result;
}

UpdateLoadResult LoadPortRunImage(const DevTypeInfo& product, int updateKind,
                                  const std::string& path, ActiveDevices& active,
                                  std::optional<std::string>* programmerName, bool keepImage,
                                  const std::string& expectedSha256) {
    UpdateLoadRequest request;
    request.product = product;
    request.updateKind = updateKind;
    request.expectedSha256 = expectedSha256;
    request.programmerName = [&](const std::string& devName) -> std::string {
        if (programmerName && programmerName->has_value()) return **programmerName;
        std::string name;
        if (std::shared_ptr<CUsbDevInterface> dev = CProductFactory::Create(product.USBType)) {
            active.Add(kLoaderKey, dev.get(), dev->CancelRequested);
            if (dev->FindDevice(devName) == find_result::kFound) name = dev->DevName();
            dev->ClosePort();
            active.Remove(kLoaderKey, dev.get());
        }
        if (programmerName) *programmerName = name;
        return name;
    };
    UpdateLoadRules rules = UpdateLoadRules::BatchOrMultiPortRun();
    rules.checkOnly = !keepImage;
    UpdateLoadResult result = LoadUpdateFile(path, request, rules);
    // An empty image would have the handheld erased and given nothing, and then be reported as
    // a success.
    if (result.ok() && result.imageLength == 0) {
        result.error = UpdateLoadError::EmptyFile;
    }
    return result;
}

}  // namespace kestrix
