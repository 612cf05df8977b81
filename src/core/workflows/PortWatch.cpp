#include "core/workflows/PortWatch.h"

#include <algorithm>
#include <cstdint>

#include "core/device/CaptureTap.h"
#include "core/packages/ConfigHelper.h"
#include "core/platform/PassThruPresence.h"
#include "core/platform/PortMap.h"
#include "core/platform/UsbIdentity.h"
#include "core/shell/TraceLog.h"
#include "core/workflows/FamilyMemory.h"
#include "core/workflows/PortChangeLoop.h"

namespace kestrix {

struct PortWatch::Shared {
    CConfigHelper& catalogue;
    CTraceLog* trace;
    std::mutex observerMutex;
    PortWatchObserver* observer;
    FamilyMemory memory;

    mutable std::mutex lock;  // the lists, product, current port, several, reset, identifier
    Snapshot state;
    // The ports whose handheld answered: port name -> the connection it answered on.
    std::map<std::string, std::string> known;
    bool reset = false;
    bool active = true;
    PortIdentifier* identifier = nullptr;  // the running scan's, to cancel it
    DevTypeInfo named;                     // SetProduct's; no DevName for none
    // The running scan's new ports in the ports' order, and where they start in the connected
    // list: they join it in that order whatever order they answer in.
    std::map<std::string, size_t> freshOrder;
    size_t freshStart = 0;
    std::map<std::string, std::string> freshConnection;  // as listed before they were asked
    // Held while a hook runs, so that once ClearRunHooks returns no hook runs or will run.
    std::mutex hooksMutex;
    RunHooks hooks;

    std::mutex scanMutex;  // one scan at a time
    // The watch thread; a stop asked of it ends a running scan early too.
    PortChangeLoop loop;

    Shared(CConfigHelper& c, PortWatchObserver& o, CTraceLog* t, std::string memoryPath)
        : catalogue(c), trace(t), observer(&o), memory(std::move(memoryPath)) {}

    void ClearProduct() {
        state.product = DevTypeInfo{};
        state.product.DevType = 0;
        state.product.USBType = ProtocolKind::NewGeneration;
        state.currentPort = -1;
    }
    // The result as the lists keep it: a programmer in its application taken as the programmer
    // product named. Called with the lock held.
    PortIdentity Adopted(PortIdentity result) const;
    void Added(PortIdentity result);
    void Scan();
    void Woke(const PortChangeLoop::Wake& wake);
};

PortIdentity PortWatch::Shared::Adopted(PortIdentity result) const {
    if (result.answered && result.programmerApplication && !named.DevName.empty() &&
        named.USBType == ProtocolKind::Programmer) {
        result.record = named;
        result.record.DevId = result.portName;
    }
    return result;
}

// A new port answered: it joins the lists at once, so an open run can start on it while the
// other ports of the scan are still being asked.
void PortWatch::Shared::Added(PortIdentity result) {
    if (result.answered) {
        bool sameProduct;
        {
            std::lock_guard<std::mutex> guard(lock);
            result = Adopted(std::move(result));
            const size_t order =
                freshOrder.count(result.portName) ? freshOrder[result.portName] : SIZE_MAX;
            auto at = state.connected.begin() +
                      static_cast<long>(std::min(freshStart, state.connected.size()));
            while (at != state.connected.end() && freshOrder.count(at->DevId) &&
                   freshOrder[at->DevId] < order)
                ++at;
            state.connected.insert(at, result.record);
            known[result.portName] = freshConnection[result.portName];
            sameProduct = state.HasProduct() && result.record.DevName == state.product.DevName;
        }
        std::lock_guard<std::mutex> guard(hooksMutex);
        if (sameProduct && hooks.portAdded) hooks.portAdded(result.record.DevId);
    }
    std::lock_guard<std::mutex> guard(observerMutex);
    if (observer) observer->OnPortIdentified(result);
}

void PortWatch::Shared::Scan() {
    std::lock_guard<std::mutex> scanning(scanMutex);
    // Before the ports are listed: whatever arrives from now on leaves a wake behind.
    loop.Watch();
    auto ports = ListUsbPorts();
    bool changed = false;
    std::vector<std::pair<std::string, bool>> removals;  // port name, of the product's DevName
    std::optional<ProtocolKind> family;
    bool explain = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (reset || ports.empty()) {
            if (reset || !known.empty() || !state.connected.empty()) changed = true;
            // The last devices went all at once: an open run hears of them as of any other
            // removal (the batch run closes when its last row goes).
            if (!reset)
                for (const DevTypeInfo& d : state.connected)
                    removals.push_back({d.DevId, d.DevName == state.product.DevName});
            known.clear();
            state.connected.clear();
            reset = false;
            ClearProduct();
        }
        for (auto it = known.begin(); it != known.end();) {
            const std::string& name = it->first;
            const std::string& connection = it->second;
            // Pulled and plugged in again since it was asked: it goes, and the port is asked anew.
            auto port = ports.find(name);
            if (port != ports.end() && port->second == connection) {
                ports.erase(port);
                ++it;
                continue;
            }
            auto entry = std::find_if(state.connected.begin(), state.connected.end(),
                                      [&](const DevTypeInfo& d) { return d.DevId == name; });
            if (entry != state.connected.end()) {
                changed = true;
                removals.push_back({entry->DevId, entry->DevName == state.product.DevName});
                state.connected.erase(entry);
            }
            it = known.erase(it);
        }
        // The product is that of the handhelds connected: when the last one has gone, the new
        // ports of this scan make it afresh rather than joining a product no longer there.
        if (state.connected.empty() && state.HasProduct()) {
            ClearProduct();
            changed = true;
        }
        // A product named is asked for alone, and the other families may only say what is
        // plugged in while no handheld of it is there. Without one, the product served is asked
        // for alone (as the panel asks, once it has a product).
        if (!named.DevName.empty()) {
            family = named.USBType;
            explain =
                std::none_of(state.connected.begin(), state.connected.end(),
                             [&](const DevTypeInfo& d) { return d.DevName == named.DevName; });
        } else if (state.HasProduct()) {
            family = state.product.USBType;
        }
    }
    if (!removals.empty()) {
        std::lock_guard<std::mutex> guard(hooksMutex);
        if (hooks.portRemoved)
            for (const auto& [port, sameProduct] : removals) hooks.portRemoved(port, sameProduct);
    }
    std::vector<std::string> fresh;
    for (const auto& [name, connection] : ports) fresh.push_back(name);
    // A capture running hears of ports coming and going as the watch does.
    for (const auto& [port, sameProduct] : removals)
        capture::RecordPortEvent(port, capture::PortEvent::Removal);
    for (const std::string& name : fresh)
        capture::RecordPortEvent(name, capture::PortEvent::Arrival);
    if (!fresh.empty() && !loop.Stopping()) {
        PortIdentifier identify(catalogue, {.memory = &memory,
                                            .trace = trace,
                                            .productFamily = family,
                                            .explainSilence = explain});
        class Adder : public PortIdentifyObserver {
          public:
            explicit Adder(Shared& s) : s_(s) {}
            void OnPortIdentified(const PortIdentity& result) override { s_.Added(result); }
            Shared& s_;
        } adder(*this);
        {
            std::lock_guard<std::mutex> guard(lock);
            freshOrder.clear();
            for (size_t i = 0; i < fresh.size(); ++i) freshOrder[fresh[i]] = i;
            freshConnection = ports;
            freshStart = state.connected.size();
        }
        identify.Start(fresh, &adder);
        bool quit;
        {
            std::lock_guard<std::mutex> guard(lock);
            identifier = &identify;
            // The destructor and SetActive(false) cancel what they find registered; a stop or a
            // hidden panel just before is seen here.
            quit = loop.Stopping() || !active;
        }
        if (quit) identify.Cancel();
        identify.Wait();
        {
            std::lock_guard<std::mutex> guard(lock);
            identifier = nullptr;
            // With no product yet, the first port (in the ports' order) that answered makes it,
            // as when the ports were asked one after the other.
            for (const PortIdentity& answer : identify.Results()) {
                if (!answer.answered) continue;
                const PortIdentity r = Adopted(answer);
                changed = true;
                if (state.product.DevName.empty()) {
                    state.product = r.record;
                    state.currentPort = platform::PortNumberFromName(r.portName);
                }
            }
        }
    }
    if (loop.Stopping()) return;
    if (changed) {
        std::lock_guard<std::mutex> guard(lock);
        state.several = false;
        if (state.connected.empty()) {
            ClearProduct();
        } else {
            long same = std::count_if(
                state.connected.begin(), state.connected.end(),
                [&](const DevTypeInfo& d) { return d.DevName == state.product.DevName; });
            state.several = same > 1;
        }
    }
    std::lock_guard<std::mutex> guard(observerMutex);
    if (observer) observer->OnScanEnded();
}

void PortWatch::Shared::Woke(const PortChangeLoop::Wake& wake) {
    bool scan = wake.requested || wake.timedOut;
    if (wake.deviceChanged) {
        std::lock_guard<std::mutex> guard(lock);
        if (active)
            scan = true;
        else
            reset = true;
    }
    if (scan) Scan();
}

PortWatch::PortWatch(CConfigHelper& catalogue, PortWatchObserver& observer, CTraceLog* trace)
    : PortWatch(catalogue, observer, trace, FamilyMemory::DefaultPath()) {}

PortWatch::PortWatch(CConfigHelper& catalogue, PortWatchObserver& observer, CTraceLog* trace,
                     std::string memoryPath)
    : shared_(std::make_shared<Shared>(catalogue, observer, trace, std::move(memoryPath))) {}

PortWatch::~PortWatch() {
    shared_->loop.RequestStop();
    {
        std::lock_guard<std::mutex> guard(shared_->lock);
        if (shared_->identifier) shared_->identifier->Cancel();
    }
    // It ends within the bound, or is let go with its share of everything it uses.
    shared_->loop.Stop();
    std::lock_guard<std::mutex> guard(shared_->observerMutex);
    shared_->observer = nullptr;
}

void PortWatch::Start(bool watchDevices) {
    auto shared = shared_;
    shared_->loop.Start([shared](const PortChangeLoop::Wake& wake) { shared->Woke(wake); },
                        watchDevices);
}

void PortWatch::ShowPanel() {
    {
        std::lock_guard<std::mutex> guard(shared_->lock);
        shared_->reset = true;
    }
    shared_->loop.Request();
}

void PortWatch::RequestScan() {
    shared_->loop.Request();
}

void PortWatch::DeviceChanged() {
    std::lock_guard<std::mutex> guard(shared_->lock);
    if (shared_->active)
        shared_->loop.Request();
    else
        shared_->reset = true;
}

void PortWatch::SetActive(bool active) {
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->active = active;
    // A hidden panel lets go of the ports at once: the page shown instead may open one that the
    // scan is asking. The ports not answered by then are asked again by the next scan.
    if (!active && shared_->identifier) shared_->identifier->Cancel();
}

void PortWatch::SetProduct(const DevTypeInfo& product) {
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->named = product;
}

PortWatch::Snapshot PortWatch::Get() const {
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->state;
}

void PortWatch::SetRunHooks(RunHooks hooks) {
    std::lock_guard<std::mutex> guard(shared_->hooksMutex);
    shared_->hooks = std::move(hooks);
}

void PortWatch::ClearRunHooks() {
    SetRunHooks({});
}

void PortWatch::Scan() {
    shared_->Scan();
}

std::map<std::string, std::string> PortWatch::ListUsbPorts() {
    std::map<std::string, std::string> ports;
    const platform::PortMap map = platform::PortMap::Current();
    for (const auto& entry : map.List()) ports[entry.comName] = platform::ConnectionOf(map, entry);
    // The interface shows only whether it is there.
    if (platform::PassThruPresence::FromEnvironment().IsPresent())
        ports[kPassThruPortName] = "pass-through";
    return ports;
}

}  // namespace kestrix
