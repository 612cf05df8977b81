/*
 * Opens a handheld's port with a device object of the asked protocol family, reads its name and
 * closes the port again. Run does this for both Ask and AskWithin, and keeps the device object in
 * `device_` under `lock_` so Cancel can close the port from another thread. NameCheck runs one Ask
 * on a BoundedThread through a Shared block that the thread also owns, so a thread that was let go
 * still has its probe and callback. Abandon clears `done` under the same lock that Run holds while
 * calling it.
 */
#include "core/workflows/NameProbe.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/device/DeviceResults.h"
#include "core/device/ProductFactory.h"
#include "core/device/SearchUsbPort.h"
#include "core/shell/TraceLog.h"

namespace kestrix {

// The cut is always the last two characters, wherever the '|' stands: "RK120|1" (7 characters)
// gives "RK120". A name without '|', or of two characters or fewer, is returned as it came.
std::string ModelOfReportedName(const std::string& reported) {
    if (reported.find('|') == std::string::npos || reported.size() <= 2) return reported;
    return reported.substr(0, reported.size() - 2);
}

NameProbe::NameProbe(CTraceLog* trace, CancelToken cancel)
    : trace_(trace), cancel_(std::move(cancel)) {}

NameProbe::~NameProbe() = default;

DevNameProbe NameProbe::Ask(ProtocolKind family, int port) {
    return Run(family, port, false, 0);
}

DevNameProbe NameProbe::AskWithin(ProtocolKind family, int port, uint32_t replyWindowMs) {
    return Run(family, port, true, replyWindowMs);
}

DevNameProbe NameProbe::Run(ProtocolKind family, int port, bool quick, uint32_t replyWindowMs) {
    DevNameProbe probe;
    probe.port = port;
    // A negative port (FirstUsbPort found none) or a cancelled probe returns with `created` and
    // `opened` still false.
    if (port < 0 || cancel_.IsCancelled()) return probe;
    std::shared_ptr<CUsbDevInterface> dev = CProductFactory::Create(family);
    if (!dev) return probe;
    probe.created = true;
    // Given before another thread can reach the device: a cancel from now on reaches it.
    dev->CancelRequested = cancel_;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Published before OpenPort, so Cancel(true) can close the port during the open or the
        // read.
        device_ = dev;
    }
    probe.opened = dev->OpenPort(port);
    if (probe.opened) {
        std::string name;
        if (quick) {
            probe.answer = dev->ReadDevNameWithin(name, replyWindowMs);
        } else {
            probe.answer = dev->ReadDevName(name);
            // Only a full Ask retries, and only once. The quick path takes its one reply as it is.
            if ((probe.answer != name_result::kRead || !IsPrintableName(name)) &&
                !cancel_.IsCancelled()) {
                // A cancel during the pause ends it, and the device sees it at once.
                cancel_.WaitFor(kRetryPauseMs);
                // Cleared so that, if the second open fails, `reported` and `name` come back empty
                // instead of holding the unusable first reply. `answer` then keeps its first
                // value.
                name.clear();
                // What came instead of a name may be the tail of an exchange a stopped run
                // abandoned (a first-generation erase answers seconds late): opened afresh, the
                // port has let it go and the second question gets its own answer.
                dev->ClosePort();
                if (!cancel_.IsCancelled() && dev->OpenPort(port))
                    probe.answer = dev->ReadDevName(name);
            }
        }
        if (trace_ != nullptr) {
            trace_->Info("CUpgradeDlgNew::IsDevTypeMatch [%d][%s]", port, name.c_str());
        }
        dev->ClosePort();
        probe.reported = name;
        probe.name = ModelOfReportedName(name);
    }
    // Reset on every path where a device was created, so a later Cancel finds no port to close.
    std::lock_guard<std::mutex> guard(lock_);
    device_.reset();
    return probe;
}

void NameProbe::Cancel(bool closePort) {
    // Raised first, so the running question stops at its next check even if no device is published
    // yet.
    cancel_.Cancel();
    if (!closePort) return;
    std::shared_ptr<CUsbDevInterface> dev;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The copy keeps the device alive while its port is closed outside the lock, even if Run
        // resets `device_` meanwhile.
        dev = device_;
    }
    if (dev) dev->ClosePort();
}

int NameProbe::FirstUsbPort() {
    std::vector<int> ports;
    // Scan returns the number of ports found. With zero the front is never read.
    return CSearchUsbPort::Scan(ports) > 0 ? ports.front() : -1;
}

struct NameCheck::Shared {
    NameProbe probe;
    mutable std::mutex lock;  // guards `done` and `ended`
    Done done;
    bool ended = false;

    void Run(ProtocolKind family, int port, bool firstPlugged) {
        const DevNameProbe answer =
            probe.Ask(family, firstPlugged ? NameProbe::FirstUsbPort() : port);
        std::lock_guard<std::mutex> guard(lock);
        // Called with the lock held, so an Abandon that clears `done` waits until a call already
        // under way has returned.
        if (done) done(answer);
        ended = true;
    }
};

NameCheck::NameCheck(ProtocolKind family, int port, bool firstPlugged, Done done)
    : shared_(std::make_shared<Shared>()) {
    shared_->done = std::move(done);
    // The thread holds its own share, so Shared outlives a NameCheck whose thread Stop gave up on.
    auto shared = shared_;
    thread_.Start(
        [shared, family, port, firstPlugged] { shared->Run(family, port, firstPlugged); });
}

NameCheck::~NameCheck() {
    Abandon();
}

bool NameCheck::Ended() const {
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->ended;
}

void NameCheck::Abandon() {
    {
        std::lock_guard<std::mutex> guard(shared_->lock);
        // Cleared before the cancel, so the answer that the cancelled question produces is
        // dropped.
        shared_->done = nullptr;
    }
    shared_->probe.Cancel(true);
    thread_.Stop();
}

bool DevNameProbe::NameRead() const {
    return answer == name_result::kRead;
}

bool IsPrintableName(const std::string& name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace kestrix
