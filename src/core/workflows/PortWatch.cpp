#include "core/workflows/PortWatch.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "core/device/ProductFactory.h"
#include "core/packages/ConfigHelper.h"
#include "core/platform/DeviceWatcher.h"
#include "core/platform/Event.h"
#include "core/platform/PassThruPresence.h"
#include "core/platform/PortMap.h"
#include "core/shell/TraceLog.h"

namespace kestrix {

namespace {
constexpr uint32_t kStopWaitMs = 600;
constexpr uint32_t kNameRetryWaitMs = 1000;
constexpr int kPollFallbackMs = 2000;
// The order in which a new port is asked for its name while no product is known.
constexpr uint32_t kIdentifyOrder[] = {kProtocolNewGen, kProtocolFirstGen, kProtocolProgrammer, kProtocolObd};
}  // namespace

struct PortWatch::Shared {
    CConfigHelper& catalogue;
    CTraceLog* trace;
    std::mutex observerMutex;
    PortWatchObserver* observer;

    mutable std::mutex lock;  // the lists, product, current port, several, reset
    Snapshot state;
    std::vector<DevTypeInfo> known;
    bool reset = false;
    bool active = true;
    // Held while a hook runs, so that once ClearRunHooks returns no hook runs or will run.
    std::mutex hooksMutex;
    RunHooks hooks;

    platform::Event scanEvent{false};  // auto-reset: several signals give one scan
    platform::Event stopEvent{true};
    platform::Event ended{true};
    std::atomic<bool> stop{false};
    // One device object per protocol family, used only by the scan for identification.
    std::array<std::unique_ptr<CUsbDevInterface>, 4> devices;

    Shared(CConfigHelper& c, PortWatchObserver& o, CTraceLog* t) : catalogue(c), trace(t), observer(&o) {
        for (uint32_t kind = 0; kind < devices.size(); ++kind) devices[kind] = CProductFactory::Create(kind);
    }

    void ClearProduct() {
        state.product = DevTypeInfo{};
        state.product.DevType = 0;
        state.product.USBType = 1;
        state.currentPort = -1;
    }
    bool IsDevTypeMatch(DevTypeInfo& record, uint32_t kind);
    bool IdentifyPort(DevTypeInfo& record);
    void Scan();
    void Run(bool watchDevices);
};

bool PortWatch::Shared::IsDevTypeMatch(DevTypeInfo& record, uint32_t kind) {
    if (kind > 3 || !devices[kind]) return false;
    CUsbDevInterface& dev = *devices[kind];
    const int port = platform::PortNumberFromName(record.DevId);
    if (!dev.OpenPort(port)) return false;
    // OpenPort clears the cancel flag: a stop asked for meanwhile must still be seen.
    if (stop) dev.CancelRequested = true;
    std::string name;
    int r = dev.ReadDevName(name);
    if (r != 1 && !stop) {
        stopEvent.Wait(static_cast<int>(kNameRetryWaitMs));
        if (stop) dev.CancelRequested = true;
        name.clear();
        r = dev.ReadDevName(name);
    }
    CTraceLog& log = trace ? *trace : CTraceLog::GetInstance();
    log.Info("CUpgradeDlgNew::IsDevTypeMatch [%d][%s]", port, name.c_str());
    bool result = false;
    if (r == 1) {
        // "RK120|1": the model is what comes before the suffix.
        if (name.find('|') != std::string::npos && name.size() > 2) name.resize(name.size() - 2);
        std::string portName = record.DevId;
        record = catalogue.GetDevTypeInfo(name);
        record.DevId = portName;
        std::lock_guard<std::mutex> guard(lock);
        if (state.product.DevName.empty()) {
            state.product = record;
            state.currentPort = port;
        }
        result = true;
    }
    dev.ClosePort();
    return result;
}

bool PortWatch::Shared::IdentifyPort(DevTypeInfo& record) {
    DevTypeInfo product;
    {
        std::lock_guard<std::mutex> guard(lock);
        product = state.product;
    }
    bool match = false;
    if (!product.DevName.empty()) {
        match = IsDevTypeMatch(record, static_cast<uint32_t>(product.USBType));
    } else {
        for (uint32_t kind : kIdentifyOrder) {
            if (stop) return false;
            if ((match = IsDevTypeMatch(record, kind))) break;
        }
    }
    if (!match) return false;
    bool sameProduct;
    {
        std::lock_guard<std::mutex> guard(lock);
        state.connected.push_back(record);
        known.push_back(record);
        sameProduct = record.DevName == state.product.DevName;
    }
    std::lock_guard<std::mutex> guard(hooksMutex);
    if (sameProduct && hooks.portAdded) hooks.portAdded(record.DevId);
    return true;
}

void PortWatch::Shared::Scan() {
    auto ports = ListUsbPorts();
    bool changed = false;
    std::vector<std::pair<std::string, bool>> removals;  // port name, of the product's DevName
    {
        std::lock_guard<std::mutex> guard(lock);
        if (reset || ports.empty()) {
            if (reset || !known.empty() || !state.connected.empty()) changed = true;
            known.clear();
            state.connected.clear();
            reset = false;
            ClearProduct();
        }
        for (auto it = known.begin(); it != known.end();) {
            if (ports.count(it->DevId)) {
                ports.erase(it->DevId);
                ++it;
                continue;
            }
            auto entry = std::find_if(state.connected.begin(), state.connected.end(),
                                      [&](const DevTypeInfo& d) { return d.DevId == it->DevId; });
            if (entry != state.connected.end()) {
                changed = true;
                removals.push_back({entry->DevId, entry->DevName == state.product.DevName});
                state.connected.erase(entry);
            }
            it = known.erase(it);
        }
    }
    if (!removals.empty()) {
        std::lock_guard<std::mutex> guard(hooksMutex);
        if (hooks.portRemoved)
            for (const auto& [port, sameProduct] : removals) hooks.portRemoved(port, sameProduct);
    }
    for (auto& [name, record] : ports) {
        if (stop) return;
        if (IdentifyPort(record)) changed = true;
    }
    if (changed) {
        std::lock_guard<std::mutex> guard(lock);
        state.several = false;
        if (state.connected.empty()) {
            ClearProduct();
        } else {
            long same = std::count_if(state.connected.begin(), state.connected.end(),
                                      [&](const DevTypeInfo& d) { return d.DevName == state.product.DevName; });
            state.several = same > 1;
        }
    }
    std::lock_guard<std::mutex> guard(observerMutex);
    if (observer) observer->OnScanEnded();
}

void PortWatch::Shared::Run(bool watchDevices) {
    std::unique_ptr<platform::DeviceWatcher> watcher;
    if (watchDevices) watcher = std::make_unique<platform::DeviceWatcher>(platform::PortMap::Current().folder());
    const int watchFd = watcher ? watcher->fd() : -1;
    while (!stop) {
        pollfd p[3] = {{stopEvent.fd(), POLLIN, 0}, {scanEvent.fd(), POLLIN, 0}, {watchFd, POLLIN, 0}};
        int timeout = watchDevices && watchFd < 0 ? kPollFallbackMs : -1;
        int r = poll(p, watchFd >= 0 ? 3 : 2, timeout);
        if (r < 0 && errno == EINTR) continue;
        if (stop || (p[0].revents & POLLIN)) break;
        bool scan = false;
        if (p[1].revents & POLLIN) scan = scanEvent.Wait(0);
        if (watchFd >= 0 && (p[2].revents & POLLIN) && watcher->Drain()) {
            std::lock_guard<std::mutex> guard(lock);
            if (active) scan = true;
            else reset = true;
        }
        if (r == 0) scan = true;  // polling fallback
        if (scan) Scan();
    }
    ended.Set();
}

PortWatch::PortWatch(CConfigHelper& catalogue, PortWatchObserver& observer, CTraceLog* trace)
    : shared_(std::make_shared<Shared>(catalogue, observer, trace)) {}

PortWatch::~PortWatch() {
    shared_->stop = true;
    for (auto& dev : shared_->devices)
        if (dev) dev->CancelRequested = true;
    shared_->stopEvent.Set();
    if (thread_.joinable()) {
        if (shared_->ended.Wait(static_cast<int>(kStopWaitMs))) thread_.join();
        else thread_.detach();
    }
    std::lock_guard<std::mutex> guard(shared_->observerMutex);
    shared_->observer = nullptr;
}

void PortWatch::Start(bool watchDevices) {
    if (thread_.joinable()) return;
    auto shared = shared_;
    thread_ = std::thread([shared, watchDevices] { shared->Run(watchDevices); });
}

void PortWatch::ShowPanel() {
    {
        std::lock_guard<std::mutex> guard(shared_->lock);
        shared_->reset = true;
    }
    shared_->scanEvent.Set();
}

void PortWatch::RequestScan() { shared_->scanEvent.Set(); }

void PortWatch::DeviceChanged() {
    std::lock_guard<std::mutex> guard(shared_->lock);
    if (shared_->active) shared_->scanEvent.Set();
    else shared_->reset = true;
}

void PortWatch::SetActive(bool active) {
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->active = active;
}

PortWatch::Snapshot PortWatch::Get() const {
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->state;
}

void PortWatch::SetRunHooks(RunHooks hooks) {
    std::lock_guard<std::mutex> guard(shared_->hooksMutex);
    shared_->hooks = std::move(hooks);
}

void PortWatch::ClearRunHooks() { SetRunHooks({}); }

void PortWatch::Scan() { shared_->Scan(); }

std::map<std::string, DevTypeInfo> PortWatch::ListUsbPorts() {
    std::map<std::string, DevTypeInfo> ports;
    for (const auto& entry : platform::PortMap::Current().List()) {
        DevTypeInfo record;
        record.DevId = entry.comName;
        ports[entry.comName] = record;
    }
    if (platform::PassThruPresence::FromEnvironment().IsPresent()) {
        DevTypeInfo record;
        record.DevId = kPassThruPortName;
        ports[kPassThruPortName] = record;
    }
    return ports;
}

}  // namespace kestrix
