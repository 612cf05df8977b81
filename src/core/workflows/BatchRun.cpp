#include "core/workflows/BatchRun.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/packages/UpdateFile.h"
#include "core/workflows/PortJob.h"
#include "core/workflows/TransferSequence.h"

namespace kestrix {

namespace {

using namespace transfer_code;

constexpr size_t kWorkers = 8;
constexpr uint32_t kCloseWaitMs = 1500;
constexpr uint32_t kDestroyWaitMs = 600;

constexpr const char* kReady = "Ready";

}  // namespace

const char* BatchVerdictText(int code) {
    return PortRunVerdictText(code, VerdictLayout::Batch);
}

struct BatchRun::State {
    // One connection of a device: a port unplugged and plugged in again is a new one, and what
    // a worker still finishing on the old one reports does not reach the new row.
    struct PortStatus {
        std::string text;
        uint64_t connection = 0;
        RunResult result;  // Running until its verdict was given or it was cut short
        int percent = -1;  // the share of the image written so far
        std::unique_ptr<AttemptLog::Entry> attempt;
        std::string handheldName;  // once the handheld gave it
        bool portGone = false;     // its port went away under its job
    };
    struct Queued {
        std::string port;
        uint64_t connection = 0;
    };

    std::mutex observerMutex;
    BatchObserver* observer = nullptr;

    // Set before the run opens; read by the workers.
    DevTypeInfo product;
    int updateKind = 0;
    std::shared_ptr<const std::vector<uint8_t>> image;
    PortListSource portList;
    std::shared_ptr<AttemptLog> attemptLog;
    AttemptFacts fileFacts;  // the image's file, for each attempt's record

    CancelToken closing;  // raised once, by Close or the destructor
    ActiveDevices active;
    WorkerSlots threads{kWorkers};

    mutable std::mutex rowsMutex;  // rows, status map, whether the list exists
    std::vector<Row> rows;
    std::map<std::string, PortStatus> statusMap;
    Tally tally;
    bool opened = false;
    uint64_t connections = 0;
    int limit = 0;                    // connections to take in all; 0 takes every one
    int taken = 0;                    // connections holding a place: at work or with their verdict
    std::deque<std::string> waiting;  // plugged in while every place was taken, in arrival order

    std::mutex queueMutex;
    std::deque<Queued> queue;

    template <typename F>
    void Tell(F&& call) {
        std::lock_guard<std::mutex> lock(observerMutex);
        if (observer) call(*observer);
    }

    // A status that ends the connection carries its verdict in `status.result`.
    void SetPortStatus(const Queued& job, const RowStatus& status) {
        std::lock_guard<std::mutex> lock(rowsMutex);
        auto it = statusMap.find(job.port);
        if (it == statusMap.end() || it->second.connection != job.connection) return;
        it->second.text = status.text;
        if (status.percent >= 0) {
            it->second.percent = status.percent;
            if (it->second.attempt) {
                it->second.attempt->Progress(TransferStep::Blocks,
                                             BytesWritten({}, ImageSize(), status.percent, 100));
            }
        }
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].port != job.port) continue;
            rows[i].status = status.text;
            Tell([&](BatchObserver& o) { o.OnRowStatus(i, status); });
        }
        if (status.result.Ended() && !it->second.result.Ended()) {
            it->second.result = status.result;
            ++(status.result.IsDone() ? tally.ok : tally.failed);
            EndAttempt(job.port, it->second);
            Tell([&](BatchObserver& o) { o.OnConnectionEnded(job.port, status.result); });
        }
    }
    // Told by the job's worker: the step it has begun, and that its port went away.
    void SetStep(const Queued& job, TransferStep step) {
        std::lock_guard<std::mutex> lock(rowsMutex);
        auto it = statusMap.find(job.port);
        if (it == statusMap.end() || it->second.connection != job.connection) return;
        if (it->second.attempt) {
            it->second.attempt->Progress(
                step, BytesWritten({}, ImageSize(), std::max(it->second.percent, 0), 100));
        }
    }
    void SetPortGone(const Queued& job) {
        std::lock_guard<std::mutex> lock(rowsMutex);
        auto it = statusMap.find(job.port);
        if (it != statusMap.end() && it->second.connection == job.connection) {
            it->second.portGone = true;
        }
    }
    uint64_t ImageSize() const { return image ? image->size() : 0; }
    void SetHandheldName(const Queued& job, const std::string& name) {
        std::lock_guard<std::mutex> lock(rowsMutex);
        auto it = statusMap.find(job.port);
        if (it != statusMap.end() && it->second.connection == job.connection) {
            it->second.handheldName = name;
            if (it->second.attempt) it->second.attempt->Found(job.port, name);
        }
    }
    // Whether the job's connection is still there and without its end.
    bool Current(const Queued& job) {
        std::lock_guard<std::mutex> lock(rowsMutex);
        auto it = statusMap.find(job.port);
        return it != statusMap.end() && it->second.connection == job.connection &&
               !it->second.result.Ended();
    }
    // A connection ends without its verdict: `how` is Pulled or Cancelled. Called with the
    // rows lock held.
    void CutShort(const std::string& port, PortStatus& status, RunOutcome how) {
        if (status.result.Ended()) return;
        status.result.outcome = how;
        ++tally.cutShort;
        tally.cutShortRows.push_back({port, status.text});
        EndAttempt(port, status);
        Tell([&](BatchObserver& o) { o.OnConnectionEnded(port, status.result); });
    }

    // The job's connection begins its attempt's record, while it is still the current one.
    void BeginAttempt(const Queued& job) {
        if (!attemptLog) return;
        std::lock_guard<std::mutex> lock(rowsMutex);
        auto it = statusMap.find(job.port);
        if (it == statusMap.end() || it->second.connection != job.connection ||
            it->second.result.Ended()) {
            return;
        }
        AttemptFacts facts = fileFacts;
        facts.port = job.port;
        it->second.attempt = attemptLog->Begin(facts);
    }
    // Called with the rows lock held, once the connection's result is set.
    void EndAttempt(const std::string& port, PortStatus& status) {
        if (!status.attempt) return;
        AttemptEnd end{status.result, status.text, 0, port, status.handheldName};
        end.bytesWritten = BytesWritten(status.result, ImageSize(), status.percent, 100);
        if (status.portGone && end.result.outcome == RunOutcome::Failed) {
            end.result.outcome = RunOutcome::Pulled;
        }
        status.attempt->End(end);
        status.attempt.reset();
    }

    bool TakeNext(Queued& job) {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (queue.empty()) return false;
        job = std::move(queue.front());
        queue.pop_front();
        return true;
    }
    bool QueueEmpty() {
        std::lock_guard<std::mutex> lock(queueMutex);
        return queue.empty();
    }

    void Work() {
        Queued job;
        while (!closing.IsCancelled() && TakeNext(job)) {
            PortJobHost host{active,
                             closing,
                             [&](const RowStatus& status) { SetPortStatus(job, status); },
                             [&] { return Current(job); },
                             [&](const std::string& name) { SetHandheldName(job, name); },
                             [&](TransferStep step) { SetStep(job, step); },
                             [&] { SetPortGone(job); }};
            BeginAttempt(job);
            const RunResult result = RunPortJob(product, job.port, updateKind, *image, host);
            if (closing.IsCancelled()) return;
            SetPortStatus(job, {BatchVerdictText(result.code), -1, result});
        }
    }

    // Every empty slot gets a worker.
    static void StartWorkers(const std::shared_ptr<State>& self) {
        for (size_t i = 0; i < kWorkers; ++i) {
            self->threads.StartIfEmpty(
                i, [self] { self->Work(); },
                [self](bool) {
                    // A port queued while this worker was leaving found its slot still taken: it
                    // must not wait for the next arrival.
                    if (!self->closing.IsCancelled() && !self->QueueEmpty()) StartWorkers(self);
                });
        }
    }

    void StopWorkers(uint32_t waitMs) {
        closing.Cancel();
        {
            // Whatever has no verdict now never gets one.
            std::lock_guard<std::mutex> lock(rowsMutex);
            for (auto& [port, status] : statusMap) CutShort(port, status, RunOutcome::Cancelled);
        }
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            queue.clear();
        }
        active.CancelAll();
        threads.StopAll(waitMs);
    }
};

BatchRun::BatchRun(BatchObserver& observer) : state_(std::make_shared<State>()) {
    state_->observer = &observer;
}

BatchRun::~BatchRun() {
    // A run destroyed without Close (its window left by the Escape key) stops the workers the
    // same way, with the shorter wait.
    state_->StopWorkers(kDestroyWaitMs);
    {
        std::lock_guard<std::mutex> lock(state_->rowsMutex);
        state_->opened = false;
    }
    std::lock_guard<std::mutex> lock(state_->observerMutex);
    state_->observer = nullptr;
}

void BatchRun::SetProduct(const DevTypeInfo& product) {
    state_->product = product;
}
void BatchRun::SetUpdateKind(ImageKind kind) {
    state_->updateKind = UpdateKindNumber(kind);
}

bool BatchRun::LoadUpdateImage(const std::string& path, const std::string& expectedSha256) {
    State& s = *state_;
    UpdateLoadResult r =
        LoadPortRunImage(s.product, s.updateKind, path, s.active, nullptr, true, expectedSha256);
    if (!r.ok()) {
        s.image.reset();
        return false;
    }
    s.image = std::make_shared<const std::vector<uint8_t>>(std::move(r.image));
    s.updateKind = r.updateKind;
    std::error_code sizeUnknown;
    const uint64_t size = std::filesystem::file_size(path, sizeUnknown);
    s.fileFacts = {s.product.DevName,      s.product.DevType, {},          path,
                   sizeUnknown ? 0 : size, r.sha256,          r.updateKind};
    return true;
}

void BatchRun::SetAttemptLog(std::shared_ptr<AttemptLog> log) {
    state_->attemptLog = std::move(log);
}

void BatchRun::SetPortList(PortListSource source) {
    state_->portList = std::move(source);
}

void BatchRun::SetConnectionLimit(int count) {
    state_->limit = count > 0 ? count : 0;
}

void BatchRun::Open() {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.rowsMutex);
        s.opened = true;
    }
    if (!s.portList) return;
    for (const DevTypeInfo& record : s.portList())
        if (record.DevName == s.product.DevName) AddPort(record.DevId);
}

void BatchRun::AddPort(const std::string& port) {
    State& s = *state_;
    if (s.closing.IsCancelled() || !s.image) return;
    State::Queued job{port, 0};
    {
        std::lock_guard<std::mutex> lock(s.rowsMutex);
        if (!s.opened || s.statusMap.count(port)) return;  // upgraded once per connection
        if (s.limit > 0 && s.taken >= s.limit) {
            if (std::find(s.waiting.begin(), s.waiting.end(), port) == s.waiting.end())
                s.waiting.push_back(port);
            return;
        }
        ++s.taken;
        job.connection = ++s.connections;
        s.rows.push_back({port, kReady});
        s.statusMap[port] = {kReady, job.connection, {}, -1, nullptr};
        const size_t index = s.rows.size() - 1;
        s.Tell([&](BatchObserver& o) { o.OnRowAdded(index, port, kReady); });
    }
    {
        std::lock_guard<std::mutex> lock(s.queueMutex);
        s.queue.push_back(job);
    }
    State::StartWorkers(state_);
}

void BatchRun::RemovePort(const std::string& port) {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.rowsMutex);
        if (!s.opened) return;
    }
    {
        std::lock_guard<std::mutex> lock(s.queueMutex);
        std::erase_if(s.queue, [&](const State::Queued& q) { return q.port == port; });
    }
    std::string stoppedAt;
    std::string nextWaiting;
    bool lastRowGone = false;
    {
        std::lock_guard<std::mutex> lock(s.rowsMutex);
        std::erase(s.waiting, port);
        for (size_t i = 0; i < s.rows.size(); ++i) {
            if (s.rows[i].port != port) continue;
            s.rows.erase(s.rows.begin() + static_cast<std::ptrdiff_t>(i));
            s.Tell([&](BatchObserver& o) { o.OnRowRemoved(i); });
            break;
        }
        auto it = s.statusMap.find(port);
        if (it != s.statusMap.end()) {
            if (!it->second.result.IsDone()) stoppedAt = it->second.text;
            // Pulled before its verdict: its place goes to the next handheld waiting.
            if (!it->second.result.Ended()) {
                --s.taken;
                if (!s.waiting.empty()) {
                    nextWaiting = s.waiting.front();
                    s.waiting.pop_front();
                }
            }
            s.CutShort(port, it->second, RunOutcome::Pulled);
            s.statusMap.erase(it);
        }
        if (s.rows.empty()) {
            s.statusMap.clear();
            lastRowGone = true;
        }
    }
    // Cancelled only now that its row and status are gone: the failure the cancel causes is
    // not where the device stopped, and its verdict must reach no row.
    s.active.Cancel(port);
    // The operator who pulled a device before it finished is told where it stopped.
    if (!stoppedAt.empty()) s.Tell([&](BatchObserver& o) { o.OnMessage(stoppedAt); });
    if (!nextWaiting.empty()) {
        AddPort(nextWaiting);
        return;  // the run has a row again
    }
    if (lastRowGone) s.Tell([](BatchObserver& o) { o.OnCloseRequested(); });
}

void BatchRun::Close() {
    state_->StopWorkers(kCloseWaitMs);
}

PortWatch::RunHooks BatchRun::WatchHooks() {
    return {[this](const std::string& port) { AddPort(port); },
            [this](const std::string& port, bool sameProduct) {
                if (sameProduct) RemovePort(port);
            }};
}

std::vector<BatchRun::Row> BatchRun::Rows() const {
    std::lock_guard<std::mutex> lock(state_->rowsMutex);
    return state_->rows;
}

BatchRun::Tally BatchRun::Counts() const {
    std::lock_guard<std::mutex> lock(state_->rowsMutex);
    return state_->tally;
}

int BatchRun::UpdateKind() const {
    return state_->updateKind;
}
uint32_t BatchRun::ImageLength() const {
    return state_->image ? static_cast<uint32_t>(state_->image->size()) : 0;
}
bool BatchRun::AnyWorkerRunning() const {
    return state_->threads.AnyBusy();
}
bool BatchRun::WaitIdle(uint32_t ms) const {
    return state_->threads.WaitAllEmpty(ms);
}
size_t BatchRun::AbandonedThreads() const {
    return state_->threads.Abandoned();
}

}  // namespace kestrix
