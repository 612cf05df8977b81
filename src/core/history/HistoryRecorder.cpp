#include "core/history/HistoryRecorder.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include "core/history/SqliteStore.h"
#include "core/platform/ProcessInfo.h"
#include "core/platform/Settings.h"

namespace kestrix::history {

namespace {

int64_t NowUtcMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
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
    bool stop = false;
    std::set<StoreError::Kind> told;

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
        for (;;) {
            wake.wait(lock, [this] { return stop || !queue.empty(); });
            if (queue.empty()) return;
            UpgradeRecord record = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            // A store that could not be opened was told of once; its records are let go.
            const StoreError e =
                store ? store->Put(record) : StoreError{StoreError::Kind::Unavailable, {}};
            if (e && store) Tell(e);
            lock.lock();
            ++handled;
            writtenCv.notify_all();
            if (!e && record.outcome != Outcome::Running && written) {
                const std::function<void()> tell = written;
                lock.unlock();
                tell();
                lock.lock();
            }
        }
    }
};

bool HistoryTurnedOff() {
    const std::string value =
        platform::LookUpSetting(kSettingsFile, kEnabledKey, kEnabledEnv).setting.value;
    return value == "off" || value == "0" || value == "no" || value == "false";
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
    std::unique_ptr<SqliteStore> store = SqliteStore::Open(path, &error);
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
    return state_->store != nullptr;
}

std::string HistoryRecorder::Where() const {
    return state_->store ? state_->store->Where() : std::string();
}

void HistoryRecorder::Record(const UpgradeRecord& record) {
    if (!state_->store) return;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->queue.push_back(record);
        ++state_->queued;
    }
    state_->wake.notify_one();
}

bool HistoryRecorder::Flush(uint32_t ms) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    const uint64_t target = state_->queued;
    return state_->writtenCv.wait_for(lock, std::chrono::milliseconds(ms),
                                      [&] { return state_->handled >= target; });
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
