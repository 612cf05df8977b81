#include "core/workflows/PortIdentify.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/device/ProductFactory.h"
#include "core/packages/ConfigHelper.h"
#include "core/platform/Event.h"
#include "core/platform/PassThruPresence.h"
#include "core/platform/PortMap.h"
#include "core/platform/UsbIdentity.h"
#include "core/shell/TraceLog.h"
#include "core/workflows/FamilyMemory.h"

namespace kestrix {

namespace {

// A name that did not come is asked once more after this pause.
constexpr int kNameRetryWaitMs = 1000;

// The catalogue takes no lock of its own (it fills its indexes on first use): every identifier
// in the process reads it under this one.
std::mutex& CatalogueLock() {
    static std::mutex lock;
    return lock;
}

bool IsSerialFamily(uint32_t kind) {
    const auto& order = PortIdentifier::SerialOrder();
    return std::find(order.begin(), order.end(), kind) != order.end();
}

}  // namespace

struct PortIdentifier::Shared {
    Shared(CConfigHelper& c, Options o) : catalogue(c), options(o) {}

    CConfigHelper& catalogue;
    Options options;

    mutable std::mutex lock;  // everything below but the observer
    std::vector<std::string> ports;
    std::vector<PortIdentity> results;
    size_t next = 0;
    unsigned running = 0;
    std::set<CUsbDevInterface*> asking;  // the device objects whose question runs now
    std::vector<std::thread> threads;

    std::mutex observerLock;  // one report at a time
    PortIdentifyObserver* observer = nullptr;

    std::atomic<bool> cancel{false};
    platform::Event cancelled{true};
    platform::Event done{true, true};

    CTraceLog& Trace() { return options.trace ? *options.trace : CTraceLog::GetInstance(); }
    void Work();
    PortIdentity IdentifyOne(const std::string& port);
    bool Ask(uint32_t kind, const std::string& port, std::string& name);
    std::vector<uint32_t> OrderFor(const std::string& port, std::optional<uint32_t> remembered) const;
};

const std::vector<uint32_t>& PortIdentifier::SerialOrder() {
    static const std::vector<uint32_t> order = {kProtocolNewGen, kProtocolFirstGen, kProtocolProgrammer};
    return order;
}

std::vector<uint32_t> PortIdentifier::Shared::OrderFor(const std::string& port,
                                                       std::optional<uint32_t> remembered) const {
    if (port == platform::PassThruPresence::kPortName) return {kProtocolObd};
    std::vector<uint32_t> order;
    auto add = [&](int64_t kind) {
        if (kind < 0 || !IsSerialFamily(static_cast<uint32_t>(kind))) return;
        if (std::find(order.begin(), order.end(), static_cast<uint32_t>(kind)) == order.end())
            order.push_back(static_cast<uint32_t>(kind));
    };
    if (remembered) add(*remembered);
    add(options.preferredFamily);
    for (uint32_t kind : SerialOrder()) add(kind);
    return order;
}

// One question, as the generic panel asks it: open, read the name (once more after a pause
// when it does not come), trace, close.
bool PortIdentifier::Shared::Ask(uint32_t kind, const std::string& port, std::string& name) {
    std::unique_ptr<CUsbDevInterface> dev = CProductFactory::Create(kind);
    if (!dev) return false;
    {
        std::lock_guard<std::mutex> guard(lock);
        asking.insert(dev.get());
    }
    const int number = platform::PortNumberFromName(port);
    int r = 0;
    const bool opened = dev->OpenPort(number);
    if (opened) {
        // A cancel asked for before the device was registered did not reach it: pass it on.
        if (cancel) dev->CancelRequested = true;
        r = dev->ReadDevName(name);
        if (r != 1 && !cancel) {
            cancelled.Wait(kNameRetryWaitMs);
            if (cancel) dev->CancelRequested = true;
            name.clear();
            r = dev->ReadDevName(name);
        }
        Trace().Info("CUpgradeDlgNew::IsDevTypeMatch [%d][%s]", number, name.c_str());
        dev->ClosePort();
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        asking.erase(dev.get());
    }
    return opened && r == 1;
}

std::string ModelOfReportedName(const std::string& reported) {
    if (reported.find('|') == std::string::npos || reported.size() <= 2) return reported;
    return reported.substr(0, reported.size() - 2);
}

PortIdentity PortIdentifier::Shared::IdentifyOne(const std::string& port) {
    PortIdentity result;
    result.portName = port;
    result.record.DevId = port;
    std::string key;
    std::optional<uint32_t> remembered;
    if (options.memory && port != platform::PassThruPresence::kPortName) {
        const platform::PortMap map = platform::PortMap::Current();
        for (const auto& entry : map.List())
            if (entry.comName == port) key = platform::UsbDeviceKey(map, entry);
        if (!key.empty()) remembered = options.memory->Recall(key);
    }
    for (uint32_t kind : OrderFor(port, remembered)) {
        if (cancel) break;
        std::string name;
        if (!Ask(kind, port, name)) continue;
        result.answered = true;
        result.family = kind;
        result.fromMemory = remembered && *remembered == kind;
        result.reported = name;
        result.model = ModelOfReportedName(name);
        {
            std::lock_guard<std::mutex> guard(CatalogueLock());
            result.record = catalogue.GetDevTypeInfo(result.model);
        }
        result.record.DevId = port;
        // The loaders report catalogue models; only the programmer's application answers the
        // new-generation question with a model of its own (the programmer family treats every
        // model without its code as the programmer not yet in its loader).
        result.programmerApplication =
            !result.InCatalogue() && (kind == kProtocolNewGen || kind == kProtocolProgrammer);
        if (options.memory && !key.empty()) options.memory->Remember(key, kind);
        break;
    }
    return result;
}

void PortIdentifier::Shared::Work() {
    for (;;) {
        size_t index;
        std::string port;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (next >= ports.size()) break;
            index = next++;
            port = ports[index];
        }
        PortIdentity result;
        if (cancel) {
            result.portName = port;
            result.record.DevId = port;
        } else {
            result = IdentifyOne(port);
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            results[index] = result;
        }
        std::lock_guard<std::mutex> guard(observerLock);
        if (observer) observer->OnPortIdentified(result);
    }
    std::lock_guard<std::mutex> guard(lock);
    if (--running == 0) done.Set();
}

PortIdentifier::PortIdentifier(CConfigHelper& catalogue) : PortIdentifier(catalogue, Options{}) {}

PortIdentifier::PortIdentifier(CConfigHelper& catalogue, Options options)
    : shared_(std::make_shared<Shared>(catalogue, options)) {}

PortIdentifier::~PortIdentifier() {
    Cancel();
    Join();
}

void PortIdentifier::Start(std::vector<std::string> ports, PortIdentifyObserver* observer) {
    std::unique_lock<std::mutex> guard(shared_->lock);
    if (shared_->running > 0 || !shared_->threads.empty()) return;
    std::vector<std::string> unique;
    for (auto& p : ports)
        if (std::find(unique.begin(), unique.end(), p) == unique.end()) unique.push_back(std::move(p));
    shared_->ports = std::move(unique);
    shared_->results.assign(shared_->ports.size(), PortIdentity{});
    for (size_t i = 0; i < shared_->ports.size(); ++i) {
        shared_->results[i].portName = shared_->ports[i];
        shared_->results[i].record.DevId = shared_->ports[i];
    }
    shared_->next = 0;
    shared_->cancel = false;
    shared_->cancelled.Reset();
    const size_t count = std::min<size_t>(std::max(1u, shared_->options.maxThreads), shared_->ports.size());
    if (count == 0) {
        shared_->done.Set();
        return;
    }
    shared_->done.Reset();
    // Counted as running from here: no other Start comes in while the observer is set.
    shared_->running = static_cast<unsigned>(count);
    guard.unlock();
    {
        // Never taken under `lock`: the observer is called with observerLock held and may take
        // its own locks, which their owners hold while asking for Results() or Cancel().
        std::lock_guard<std::mutex> og(shared_->observerLock);
        shared_->observer = observer;
    }
    guard.lock();
    auto shared = shared_;
    for (size_t i = 0; i < count; ++i) shared_->threads.emplace_back([shared] { shared->Work(); });
}

bool PortIdentifier::Wait(int timeoutMs) {
    if (!shared_->done.Wait(timeoutMs)) return false;
    Join();
    return true;
}

void PortIdentifier::Join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(shared_->lock);
        threads.swap(shared_->threads);
    }
    for (auto& t : threads) t.join();
}

void PortIdentifier::Cancel() {
    shared_->cancel = true;
    shared_->cancelled.Set();
    std::lock_guard<std::mutex> guard(shared_->lock);
    for (CUsbDevInterface* dev : shared_->asking) dev->CancelRequested = true;
}

std::vector<PortIdentity> PortIdentifier::Results() const {
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->results;
}

std::vector<PortIdentity> PortIdentifier::Identify(std::vector<std::string> ports, PortIdentifyObserver* observer) {
    Start(std::move(ports), observer);
    Wait();
    return Results();
}

}  // namespace kestrix
