#include "core/history/HistoryRecorder.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "core/history/SharedStore.h"
#include "core/history/SqliteStore.h"
#include "core/platform/PortMap.h"
#include "core/platform/ProcessInfo.h"
#include "core/platform/Settings.h"
#include "core/platform/UsbIdentity.h"

namespace kestrix::history {

namespace {

int64_t NowUtcMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The USB device key of the port named `port`, as the port map knows it now; empty when it is
// not listed.
std::string KeyOfPort(const std::string& port) {
    const platform::PortMap map = platform::PortMap::Current();
    for (const auto& entry : map.List()) {
        if (entry.comName == port) return platform::UsbDeviceKey(map, entry);
    }
    return {};
}

}  // namespace

struct HistoryRecorder::State {
    std::unique_ptr<HistoryStore> store;
    // Opens the store on the writer's thread, so that nobody who records waits for the file.
    std::function<std::unique_ptr<HistoryStore>(StoreError*)> opener;
    std::string where;
    bool enabled = false;
    ProblemSink problems;
    std::mutex mutex;
    std::function<void()> written;      // under `mutex`
    std::condition_variable wake;       // work queued, or stop
    std::condition_variable writtenCv;  // the count of handled records moved
    std::deque<UpgradeRecord> queue;
    uint64_t queued = 0;   // records ever queued
    uint64_t handled = 0;  // records written or failed
    // Attempts to pass records on, begun and ended (with a store that does not, they end at
    // once).
    uint64_t passesBegun = 0;
    uint64_t passesEnded = 0;
    bool forwardAsked = false;  // by Flush
    // Written since the last pass-on, or left behind by it; at the start, what an earlier
    // program could not pass on may still wait in the store.
    bool unforwarded = true;
    bool stop = false;
    std::set<StoreError::Kind> told;
    // The USB identity each running attempt's port had when first written, by record id: a
    // handheld pulled before its record is completed keeps it. The writer's own.
    struct Usb {
        std::string port, id, serial;
    };
    std::map<std::string, Usb> usb;

    void Tell(const StoreError& e) {
        if (!problems) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!told.insert(e.kind).second) return;
        }
        problems(e.message);
    }

    void Run() {
        if (opener) {
            StoreError e;
            store = opener(&e);
            if (e) Tell(e);
        }
        std::unique_lock<std::mutex> lock(mutex);
        // While a shared store does not answer, it is asked again at this time, not at every
        // record: a server that takes long to refuse must not hold the records that follow
        // out of the station's file.
        Retry retry;
        auto ready = [this] { return stop || !queue.empty() || forwardAsked; };
        for (;;) {
            bool due = false;
            if (retry.pending) {
                due = !wake.wait_until(lock, retry.at, ready);
            } else if (!unforwarded) {
                wake.wait(lock, ready);
            } else {
                due = true;
            }
            if (!queue.empty()) {
                WriteFront(lock);
                continue;
            }
            if (forwardAsked || stop || (unforwarded && due)) PassOn(lock, &retry);
            if (stop) return;
        }
    }

    void WriteFront(std::unique_lock<std::mutex>& lock) {
        UpgradeRecord record = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        FillUsbIdentity(&record);
        // A store that could not be opened was told of once; its records are let go.
        const StoreError e =
            store ? store->Put(record) : StoreError{StoreError::Kind::Unavailable, {}};
        if (e && store) Tell(e);
        lock.lock();
        ++handled;
        if (!e) unforwarded = true;
        writtenCv.notify_all();
        if (!e && record.outcome != Outcome::Running && written) {
            const std::function<void()> tell = written;
            lock.unlock();
            tell();
            lock.lock();
        }
    }

    // Looked up here, on the writer, so that the runs never wait for the port map.
    void FillUsbIdentity(UpgradeRecord* record) {
        if (!record->port.empty() && record->usbId.empty()) {
            auto it = usb.find(record->id);
            if (it == usb.end() || it->second.port != record->port) {
                Usb found{record->port, {}, {}};
                UsbIdentityOfKey(KeyOfPort(record->port), &found.id, &found.serial);
                it = usb.insert_or_assign(record->id, std::move(found)).first;
            }
            record->usbId = it->second.id;
            record->usbSerial = it->second.serial;
        }
        if (record->outcome != Outcome::Running) usb.erase(record->id);
    }

    struct Retry {
        bool pending = false;
        std::chrono::steady_clock::time_point at{};
    };

    void PassOn(std::unique_lock<std::mutex>& lock, Retry* retry) {
        forwardAsked = false;
        ++passesBegun;
        bool pending = false;
        if (store) {
            lock.unlock();
            const StoreError e = store->Forward(&pending);
            if (e) Tell(e);
            lock.lock();
        }
        unforwarded = pending;
        retry->pending = pending;
        retry->at = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRetryMs);
        ++passesEnded;
        writtenCv.notify_all();
    }
};

bool HistoryTurnedOff() {
    const std::string value =
        platform::LookUpSetting(kSettingsFile, kEnabledKey, kEnabledEnv).setting.value;
    return value == "off" || value == "0" || value == "no" || value == "false";
}

std::string HistoryUrl() {
    return platform::LookUpSetting(kSettingsFile, kUrlKey, kUrlEnv).setting.value;
}

namespace {

std::unique_ptr<HistoryStore> OpenStore(const std::string& path, const std::string& url,
                                        StoreError* error) {
    if (url.empty()) return SqliteStore::Open(path, error);
    return SharedStore::Open(path, url, error);
}

}  // namespace

std::unique_ptr<HistoryStore> OpenConfiguredStore(StoreError* error) {
    const std::string path = SqliteStore::DefaultPath();
    if (path.empty()) {
        *error = {StoreError::Kind::Unavailable,
                  "There is no folder for the upgrade history: neither XDG_DATA_HOME nor HOME "
                  "is set."};
        return nullptr;
    }
    return OpenStore(path, HistoryUrl(), error);
}

HistoryRecorder::HistoryRecorder(std::unique_ptr<HistoryStore> store, ProblemSink problems)
    : state_(std::make_shared<State>()), writer_(kDrainMs) {
    state_->enabled = store != nullptr;
    state_->where = store ? store->Where() : std::string();
    state_->store = std::move(store);
    state_->problems = std::move(problems);
    if (state_->enabled) writer_.Start([state = state_] { state->Run(); });
}

HistoryRecorder::HistoryRecorder(std::string where, Opener opener, ProblemSink problems)
    : state_(std::make_shared<State>()), writer_(kDrainMs) {
    state_->enabled = true;
    state_->where = std::move(where);
    state_->opener = std::move(opener);
    state_->problems = std::move(problems);
    writer_.Start([state = state_] { state->Run(); });
}

HistoryRecorder::~HistoryRecorder() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stop = true;
    }
    state_->wake.notify_all();
    writer_.Stop();
}

std::shared_ptr<HistoryRecorder> HistoryRecorder::FromSettings(ProblemSink problems) {
    if (HistoryTurnedOff()) return std::make_shared<HistoryRecorder>(nullptr, std::move(problems));
    const std::string path = SqliteStore::DefaultPath();
    if (path.empty()) return std::make_shared<HistoryRecorder>(nullptr, std::move(problems));
    StoreError error;
    // Neither store connects anywhere here: the shared one reaches its server from the writer.
    std::unique_ptr<HistoryStore> store = OpenStore(path, HistoryUrl(), &error);
    if (error && problems) problems(error.message);
    auto recorder = std::make_shared<HistoryRecorder>(std::move(store), std::move(problems));
    // What was told on opening is not told again by the writer.
    if (error) recorder->state_->told.insert(error.kind);
    return recorder;
}

void HistoryRecorder::SetOnWritten(std::function<void()> written) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->written = std::move(written);
}

bool HistoryRecorder::Enabled() const {
    return state_->enabled;
}

std::string HistoryRecorder::Where() const {
    return state_->where;
}

void HistoryRecorder::Record(const UpgradeRecord& record) {
    if (!state_->enabled) return;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->queue.push_back(record);
        ++state_->queued;
    }
    state_->wake.notify_one();
}

bool HistoryRecorder::Flush(uint32_t ms) {
    if (!state_->enabled) return true;
    std::unique_lock<std::mutex> lock(state_->mutex);
    const uint64_t target = state_->queued;
    // A pass begun from now on comes after every record queued so far was written.
    const uint64_t pass = state_->passesBegun + 1;
    state_->forwardAsked = true;
    state_->wake.notify_one();
    return state_->writtenCv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        return state_->handled >= target && state_->passesEnded >= pass;
    });
}

HistoryAttempt::HistoryAttempt(std::shared_ptr<HistoryRecorder> recorder, UpgradeRecord base)
    : recorder_(std::move(recorder)), record_(std::move(base)) {
    if (!recorder_ || !recorder_->Enabled()) {
        recorder_.reset();
        return;
    }
    static const std::string station = platform::HostName();
    static const std::string user = platform::UserName();
    static const platform::ProcessStamp self = platform::CurrentProcess();
    record_.id = NewRecordId();
    record_.startedUtcMs = NowUtcMs();
    record_.station = station;
    record_.user = user;
    record_.pid = self.pid;
    record_.processStart = self.start;
    record_.outcome = Outcome::Running;
    recorder_->Record(record_);
}

HistoryAttempt::~HistoryAttempt() {
    if (!finished_) Finish(RunResult{}, record_.verdict, record_.bytesWritten);
}

void HistoryAttempt::Update(const std::string& port, const std::string& handheldName) {
    if (finished_ || !recorder_) return;
    if (!port.empty()) record_.port = port;
    if (!handheldName.empty()) record_.handheldName = handheldName;
    recorder_->Record(record_);
}

void HistoryAttempt::Finish(const RunResult& result, const std::string& verdict,
                            int64_t bytesWritten) {
    if (finished_) return;
    finished_ = true;
    if (!recorder_) return;
    record_.endedUtcMs = NowUtcMs();
    record_.durationMs = record_.endedUtcMs - record_.startedUtcMs;
    record_.outcome = OutcomeOf(result);
    record_.step = StepName(result);
    record_.code = result.code;
    record_.verdict = verdict;
    record_.bytesWritten = bytesWritten;
    recorder_->Record(record_);
}

}  // namespace kestrix::history
