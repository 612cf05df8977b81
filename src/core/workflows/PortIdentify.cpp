#include "core/workflows/PortIdentify.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "core/device/CancelToken.h"
#include "core/device/UsbDevInterface.h"
#include "core/packages/ConfigHelper.h"
#include "core/platform/PassThruPresence.h"
#include "core/platform/PortMap.h"
#include "core/platform/UsbIdentity.h"
#include "core/shell/TraceLog.h"
#include "core/workflows/FamilyMemory.h"

namespace kestrix {

namespace {

// The catalogue takes no lock of its own (it fills its indexes on first use): every identifier
// in the process reads it under this one.
std::mutex& CatalogueLock() {
    static std::mutex lock;
    return lock;
}

bool IsSerialFamily(ProtocolKind kind) {
    const auto& order = PortIdentifier::SerialOrder();
    return std::find(order.begin(), order.end(), kind) != order.end();
}

}  // namespace

struct PortIdentifier::Shared {
    Shared(CConfigHelper& c, Options o) : catalogue(c), options(o) {}

    CConfigHelper& catalogue;
    Options options;

    mutable std::mutex lock;  // everything below but the observer and the cancel
    std::vector<std::string> ports;
    std::vector<PortIdentity> results;
    unsigned running = 0;
    // The rounds (quick questions, described waits, explanation) run one after the other on
    // every thread; each takes its ports from `queue`, which the last thread to end a round
    // fills for the next.
    std::vector<size_t> queue;
    size_t nextInQueue = 0;
    unsigned inRound = 0;  // threads still in the current round
    unsigned round = 0;
    bool ask = true;  // the round's ports are asked (else only reported as they are)
    std::condition_variable roundEnded;

    std::mutex observerLock;  // one report at a time
    PortIdentifyObserver* observer = nullptr;

    // The run's cancel: every question reads it. Made afresh by Start under `lock`, before the
    // threads that read it start; Cancel copies it under `lock`.
    CancelToken cancel;

    // What is remembered about the handheld on a port.
    struct Memory {
        std::string key;
        std::optional<ProtocolKind> family;
    };
    std::vector<Memory> memories;  // by port index, recalled in the first round

    CTraceLog& Trace() { return options.trace ? *options.trace : CTraceLog::GetInstance(); }
    bool HasProduct() const { return options.productFamily.has_value(); }
    void Work();
    // Takes the round's ports until none is left: `identify` (index) asks one; its result is
    // kept, and reported unless `holdSilent` and it is unanswered.
    void RunRound(const std::function<PortIdentity(size_t)>& identify, bool holdSilent);
    // Waits for every thread to end the round; the last one runs `prepare` (with `lock` held)
    // to set the next round up.
    void EndRound(const std::function<void()>& prepare);
    void Report(const PortIdentity& result);
    Memory Recall(const std::string& port) const;
    PortIdentity Unanswered(size_t index) const;
    // Asks `port` with `families`: quick questions (serial families) or the described waits.
    PortIdentity IdentifyOne(const std::string& port, const std::vector<ProtocolKind>& families,
                             const Memory& memory, bool quick);
    bool Ask(ProtocolKind kind, const std::string& port, std::string& name, bool quick);
    std::vector<ProtocolKind> OrderFor(const std::string& port,
                                       std::optional<ProtocolKind> remembered) const;
    std::vector<ProtocolKind> OthersFor(const std::string& port,
                                        std::optional<ProtocolKind> remembered) const;
};

const std::vector<ProtocolKind>& PortIdentifier::SerialOrder() {
    static const std::vector<ProtocolKind> order = {
        ProtocolKind::NewGeneration, ProtocolKind::FirstGeneration, ProtocolKind::Programmer};
    return order;
}

// Without a product: the remembered family, then the fixed order (new generation, first
// generation, programmer). With one: the product's family alone, where it can answer (the OBD
// family only on the pass-through port, the serial families only on serial ports).
std::vector<ProtocolKind> PortIdentifier::Shared::OrderFor(
    const std::string& port, std::optional<ProtocolKind> remembered) const {
    const bool passThru = port == platform::PassThruPresence::kPortName;
    if (HasProduct()) {
        const ProtocolKind product = *options.productFamily;
        if (passThru)
            return product == ProtocolKind::Obd ? std::vector<ProtocolKind>{ProtocolKind::Obd}
                                                : std::vector<ProtocolKind>{};
        return IsSerialFamily(product) ? std::vector<ProtocolKind>{product}
                                       : std::vector<ProtocolKind>{};
    }
    if (passThru) return {ProtocolKind::Obd};
    std::vector<ProtocolKind> order;
    if (remembered && IsSerialFamily(*remembered)) order.push_back(*remembered);
    for (ProtocolKind kind : SerialOrder())
        if (std::find(order.begin(), order.end(), kind) == order.end()) order.push_back(kind);
    return order;
}

// The families a port was not asked with because a product was named.
std::vector<ProtocolKind> PortIdentifier::Shared::OthersFor(
    const std::string& port, std::optional<ProtocolKind> remembered) const {
    std::vector<ProtocolKind> others;
    if (port == platform::PassThruPresence::kPortName) {
        others.push_back(ProtocolKind::Obd);
    } else {
        if (remembered && IsSerialFamily(*remembered)) others.push_back(*remembered);
        for (ProtocolKind kind : SerialOrder())
            if (std::find(others.begin(), others.end(), kind) == others.end())
                others.push_back(kind);
    }
    if (options.productFamily)
        others.erase(std::remove(others.begin(), others.end(), *options.productFamily),
                     others.end());
    return others;
}

// One question (NameProbe), cancelled with the run. A quick question is asked once, its reply
// awaited no longer than the quick window.
bool PortIdentifier::Shared::Ask(ProtocolKind kind, const std::string& port, std::string& name,
                                 bool quick) {
    NameProbe probe(&Trace(), cancel);
    const int number = platform::PortNumberFromName(port);
    const DevNameProbe answer =
        quick ? probe.AskWithin(kind, number, options.quickReplyWindowMs) : probe.Ask(kind, number);
    name = answer.reported;
    return answer.opened && answer.answer == name_result::kRead;
}

PortIdentifier::Shared::Memory PortIdentifier::Shared::Recall(const std::string& port) const {
    Memory memory;
    if (!options.memory || port == platform::PassThruPresence::kPortName) return memory;
    const platform::PortMap map = platform::PortMap::Current();
    for (const auto& entry : map.List())
        if (entry.comName == port) memory.key = platform::UsbDeviceKey(map, entry);
    if (!memory.key.empty()) memory.family = options.memory->Recall(memory.key);
    return memory;
}

PortIdentity PortIdentifier::Shared::IdentifyOne(const std::string& port,
                                                 const std::vector<ProtocolKind>& families,
                                                 const Memory& memory, bool quick) {
    PortIdentity result;
    result.portName = port;
    result.record.DevId = port;
    std::string name;
    std::optional<ProtocolKind> answeredBy;
    for (ProtocolKind kind : families) {
        if (cancel.IsCancelled()) break;
        name.clear();
        if (quick) {
            if (!IsSerialFamily(kind)) continue;
            if (Ask(kind, port, name, true) && IsPrintableName(name)) answeredBy = kind;
        } else if (Ask(kind, port, name, false) && IsPrintableName(name)) {
            answeredBy = kind;
        }
        if (answeredBy) break;
    }
    if (!answeredBy) return result;
    const ProtocolKind kind = *answeredBy;
    result.answered = true;
    result.quick = quick;
    result.family = kind;
    // With a product, its family is asked whatever is remembered.
    result.fromMemory = memory.family && *memory.family == kind &&
                        !(HasProduct() && kind == *options.productFamily);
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
    result.programmerApplication = !result.InCatalogue() && (kind == ProtocolKind::NewGeneration ||
                                                             kind == ProtocolKind::Programmer);
    if (options.memory && !memory.key.empty()) options.memory->Remember(memory.key, kind);
    return result;
}

void PortIdentifier::Shared::Report(const PortIdentity& result) {
    std::lock_guard<std::mutex> guard(observerLock);
    if (observer) observer->OnPortIdentified(result);
}

PortIdentity PortIdentifier::Shared::Unanswered(size_t index) const {
    PortIdentity result;
    result.portName = ports[index];
    result.record.DevId = ports[index];
    return result;
}

void PortIdentifier::Shared::RunRound(const std::function<PortIdentity(size_t)>& identify,
                                      bool holdSilent) {
    for (;;) {
        size_t index;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (nextInQueue >= queue.size()) break;
            index = queue[nextInQueue++];
        }
        const PortIdentity result =
            (ask && !cancel.IsCancelled()) ? identify(index) : Unanswered(index);
        {
            std::lock_guard<std::mutex> guard(lock);
            results[index] = result;
        }
        if (result.answered || !holdSilent) Report(result);
    }
}

void PortIdentifier::Shared::EndRound(const std::function<void()>& prepare) {
    std::unique_lock<std::mutex> guard(lock);
    const unsigned current = round;
    if (--inRound == 0) {
        prepare();
        nextInQueue = 0;
        inRound = running;
        ++round;
        roundEnded.notify_all();
    } else {
        // Every thread ends a round within its questions' bounds (a cancel cuts them short),
        // so this wait is bounded too.
        roundEnded.wait(guard, [&] { return round != current; });
    }
}

void PortIdentifier::Shared::Work() {
    // With a product and its explanation asked for, a silent port's report waits for the last
    // round: only then is it known whether the product answered there.
    const bool mayExplain = HasProduct() && options.explainSilence;
    // Whether the product's family answered anywhere (an explanation is not the product).
    auto productAnswered = [this] {
        return std::any_of(results.begin(), results.end(),
                           [](const PortIdentity& r) { return r.answered && !r.explained; });
    };
    // The ports still silent, in the ports' order.
    auto silentPorts = [this] {
        std::vector<size_t> silent;
        for (size_t i = 0; i < results.size(); ++i)
            if (!results[i].answered) silent.push_back(i);
        return silent;
    };
    auto recalled = [this](size_t index) {
        std::lock_guard<std::mutex> guard(lock);
        return memories[index];
    };
    // Whether the ports silent after the quick round are still to be asked with the product's
    // described waits.
    auto waitsWanted = [&] {
        return options.describedWaitsOnceFound || !HasProduct() || !productAnswered();
    };

    // Quick questions on every port.
    RunRound(
        [this](size_t index) {
            const Memory memory = Recall(ports[index]);
            {
                std::lock_guard<std::mutex> guard(lock);
                memories[index] = memory;
            }
            return IdentifyOne(ports[index], OrderFor(ports[index], memory.family), memory, true);
        },
        true);
    EndRound([&] {
        queue = mayExplain ? silentPorts() : std::vector<size_t>{};
        ask = mayExplain && !cancel.IsCancelled() && !productAnswered();
    });

    // What a port silent to the product's quick question holds instead: one quick question of
    // each other family, before the product's described waits would keep a handheld of another
    // family waiting for seconds. Only name questions: nothing that changes a handheld.
    RunRound(
        [&](size_t index) {
            const Memory memory = recalled(index);
            // The pass-through interface has no quick question: its family's own waits.
            const std::string& port = ports[index];
            PortIdentity result = IdentifyOne(port, OthersFor(port, memory.family), memory,
                                              port != platform::PassThruPresence::kPortName);
            result.explained = result.answered;
            return result;
        },
        true);
    EndRound([&] {
        queue = silentPorts();
        ask = waitsWanted();
    });

    // The described waits where nothing answered at all: a slow handheld of the product's
    // family, or one in a loader that misses the quick window.
    RunRound(
        [&](size_t index) {
            const Memory memory = recalled(index);
            return IdentifyOne(ports[index], OrderFor(ports[index], memory.family), memory, false);
        },
        false);

    std::lock_guard<std::mutex> guard(lock);
    --running;
}

PortIdentifier::PortIdentifier(CConfigHelper& catalogue) : PortIdentifier(catalogue, Options{}) {}

PortIdentifier::PortIdentifier(CConfigHelper& catalogue, Options options)
    : shared_(std::make_shared<Shared>(catalogue, options)) {}

PortIdentifier::~PortIdentifier() {
    Cancel();
    Wait();
}

void PortIdentifier::Start(std::vector<std::string> ports, PortIdentifyObserver* observer) {
    if (!threads_.empty()) return;
    std::unique_lock<std::mutex> guard(shared_->lock);
    if (shared_->running > 0) return;
    std::vector<std::string> unique;
    for (auto& p : ports)
        if (std::find(unique.begin(), unique.end(), p) == unique.end())
            unique.push_back(std::move(p));
    shared_->ports = std::move(unique);
    shared_->results.assign(shared_->ports.size(), PortIdentity{});
    for (size_t i = 0; i < shared_->ports.size(); ++i) {
        shared_->results[i].portName = shared_->ports[i];
        shared_->results[i].record.DevId = shared_->ports[i];
    }
    shared_->queue.resize(shared_->ports.size());
    for (size_t i = 0; i < shared_->queue.size(); ++i) shared_->queue[i] = i;
    shared_->nextInQueue = 0;
    shared_->ask = true;
    shared_->memories.assign(shared_->ports.size(), Shared::Memory{});
    // A run that starts afresh is not cancelled by a Cancel of the one before.
    shared_->cancel = CancelToken();
    const size_t count =
        std::min<size_t>(std::max(1u, shared_->options.maxThreads), shared_->ports.size());
    if (count == 0) return;
    // Counted as running from here: no other Start comes in while the observer is set.
    shared_->running = static_cast<unsigned>(count);
    shared_->inRound = static_cast<unsigned>(count);
    guard.unlock();
    {
        // Never taken under `lock`: the observer is called with observerLock held and may take
        // its own locks, which their owners hold while asking for Results() or Cancel().
        std::lock_guard<std::mutex> og(shared_->observerLock);
        shared_->observer = observer;
    }
    auto shared = shared_;
    for (size_t i = 0; i < count; ++i) {
        threads_.push_back(std::make_unique<BoundedThread>(kUntilReturned));
        threads_.back()->Start([shared] { shared->Work(); });
    }
}

bool PortIdentifier::Wait(int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (const auto& thread : threads_) {
        uint32_t left = kUntilReturned;
        if (timeoutMs >= 0) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            left = static_cast<uint32_t>(std::max<int64_t>(0, ms.count()));
        }
        if (!thread->Wait(left)) return false;
    }
    threads_.clear();
    return true;
}

void PortIdentifier::Cancel() {
    CancelToken cancel;
    {
        std::lock_guard<std::mutex> guard(shared_->lock);
        cancel = shared_->cancel;
    }
    cancel.Cancel();
}

std::vector<PortIdentity> PortIdentifier::Results() const {
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->results;
}

std::vector<PortIdentity> PortIdentifier::Identify(std::vector<std::string> ports,
                                                   PortIdentifyObserver* observer) {
    Start(std::move(ports), observer);
    Wait();
    return Results();
}

}  // namespace kestrix
