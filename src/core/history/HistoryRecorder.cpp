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
    std::string station = StationName();  // read once: an attempt begins on a run's path
    bool enabled = false;
    ProblemSink problems;
    std::mutex mutex;
    std::function<void()> written;      // under `mutex`
    std::condition_variable wake;       // work queued, or stop
    std::condition_variable writtenCv;  // the count of handled records moved
    std::deque<UpgradeRecord> queue;
    uint64_t queued = 0;   // records ever queued
    uint64_t handled = 0;  // records written or failed
    // The passer's: attempts to pass records on to a shared store, begun and ended (with a
    // store that does not, they end at once), and what wakes it.
    std::condition_variable passCv;
    uint64_t passesBegun = 0;
    uint64_t passesEnded = 0;
    bool opened = false;     // the writer has its store (the passer waits for it)
    bool passAsked = false;  // by Flush
    bool passWanted = true;  // a record was written; at the start, an earlier program's may wait
    bool passerStop = false;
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
            auto made = opener(&e);
            if (e) Tell(e);
            std::lock_guard<std::mutex> lock(mutex);
            store = std::move(made);
        }
        std::unique_lock<std::mutex> lock(mutex);
        opened = true;
        passCv.notify_all();
        for (;;) {
            wake.wait(lock, [this] { return stop || !queue.empty(); });
            if (queue.empty()) return;
            WriteFront(lock);
        }
    }

    // Passes what the store holds on to a shared one, on a thread of its own: a server that
    // is slow to answer or to refuse never keeps a record out of the station's file. While
    // some rows stay behind, they are tried again every kRetryMs (new records do not hurry
    // that); Flush and the end ask at once.
    void Pass() {
        std::unique_lock<std::mutex> lock(mutex);
        bool pending = false;
        auto retryAt = std::chrono::steady_clock::now();
        for (;;) {
            auto ready = [this, &pending] {
                return opened && (passerStop || passAsked || (passWanted && !pending));
            };
            if (pending) {
                if (!passCv.wait_until(lock, retryAt, ready) && !opened) continue;
            } else {
                passCv.wait(lock, ready);
            }
            const bool last = passerStop;
            passAsked = passWanted = false;
            ++passesBegun;
            HistoryStore* const target = store.get();
            lock.unlock();
            StoreError e;
            pending = false;
            if (target) e = target->Forward(&pending);
            if (e) Tell(e);
            lock.lock();
            retryAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRetryMs);
            ++passesEnded;
            writtenCv.notify_all();
            if (last) return;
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
        if (!e) {
            passWanted = true;
            passCv.notify_one();
        }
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
    : state_(std::make_shared<State>()), writer_(kDrainMs), passer_(kDrainMs) {
    state_->enabled = store != nullptr;
    state_->where = store ? store->Where() : std::string();
    state_->store = std::move(store);
    state_->problems = std::move(problems);
    if (state_->enabled) {
        writer_.Start([state = state_] { state->Run(); });
        passer_.Start([state = state_] { state->Pass(); });
    }
}

HistoryRecorder::HistoryRecorder(std::string where, Opener opener, ProblemSink problems)
    : state_(std::make_shared<State>()), writer_(kDrainMs), passer_(kDrainMs) {
    state_->enabled = true;
    state_->where = std::move(where);
    state_->opener = std::move(opener);
    state_->problems = std::move(problems);
    writer_.Start([state = state_] { state->Run(); });
    passer_.Start([state = state_] { state->Pass(); });
}

HistoryRecorder::~HistoryRecorder() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stop = true;
    }
    state_->wake.notify_all();
    writer_.Stop();
    // Then one last pass of what the writer wrote; a server that does not answer within the
    // bound leaves it in the station's file for the next program.
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->passerStop = true;
    }
    state_->passCv.notify_all();
    passer_.Stop();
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

std::string HistoryRecorder::Station() const {
    return state_->station;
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(state_->mutex);
    const uint64_t target = state_->queued;
    if (!state_->writtenCv.wait_until(lock, deadline, [&] { return state_->handled >= target; })) {
        return false;
    }
    // A pass begun from now on comes after every record queued so far was written.
    const uint64_t pass = state_->passesBegun + 1;
    state_->passAsked = true;
    state_->passCv.notify_all();
    return state_->writtenCv.wait_until(lock, deadline,
                                        [&] { return state_->passesEnded >= pass; });
}

HistoryAttempt::HistoryAttempt(std::shared_ptr<HistoryRecorder> recorder, UpgradeRecord base)
    : recorder_(std::move(recorder)), record_(std::move(base)) {
    if (!recorder_ || !recorder_->Enabled()) {
        recorder_.reset();
        return;
    }
    static const std::string user = platform::UserName();
    static const platform::ProcessStamp self = platform::CurrentProcess();
    record_.id = NewRecordId();
    record_.startedUtcMs = NowUtcMs();
    record_.station = recorder_->Station();
    record_.user = user;
    record_.pid = self.pid;
    record_.processStart = self.start;
    record_.outcome = Outcome::Running;
    recorder_->Record(record_);
}

HistoryAttempt::~HistoryAttempt() {
    if (!finished_) Finish(RunResult{}, record_.verdict, record_.bytesWritten);
}

void HistoryAttempt::Write() {
    // What the run took so far: a row that is never completed keeps it.
    record_.durationMs = NowUtcMs() - record_.startedUtcMs;
    recorder_->Record(record_);
}

void HistoryAttempt::Update(const std::string& port, const std::string& handheldName) {
    if (finished_ || !recorder_) return;
    if (!port.empty()) record_.port = port;
    if (!handheldName.empty()) record_.handheldName = handheldName;
    Write();
}

void HistoryAttempt::Progress(const std::string& step, int64_t bytesWritten, int64_t imageSize) {
    if (finished_ || !recorder_) return;
    const int64_t tenth = imageSize > 0 ? bytesWritten * 10 / imageSize : 0;
    if (step == record_.step && tenth == shownTenth_) return;
    record_.step = step;
    record_.bytesWritten = bytesWritten;
    shownTenth_ = tenth;
    Write();
}

void HistoryAttempt::Finish(const RunResult& result, const std::string& verdict,
                            int64_t bytesWritten) {
    if (finished_) return;
    finished_ = true;
    if (!recorder_) return;
    record_.endedUtcMs = NowUtcMs();
    record_.durationMs = record_.endedUtcMs - record_.startedUtcMs;
    record_.outcome = OutcomeOf(result);
    // A run cut short (pulled, cancelled, interrupted) names no step of its own: the step it
    // had begun stays.
    const std::string step = StepName(result);
    if (!step.empty()) record_.step = step;
    record_.code = result.code;
    record_.verdict = verdict;
    record_.bytesWritten = bytesWritten;
    recorder_->Record(record_);
}

}  // namespace kestrix::history
