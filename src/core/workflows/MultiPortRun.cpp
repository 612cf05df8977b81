#include "core/workflows/MultiPortRun.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "core/device/ProductFactory.h"
#include "core/packages/TextRules.h"
#include "core/packages/UpdateFile.h"
#include "core/packages/UpdateKind.h"
#include "core/workflows/PortJob.h"
#include "core/workflows/PortWatch.h"
#include "core/workflows/TransferSequence.h"
#include "core/workflows/UpgradePlan.h"

namespace kestrix {

namespace {

using namespace transfer_code;

constexpr size_t kWorkers = 8;
constexpr size_t kCoordinatorSlot = kWorkers;  // the coordinator's slot follows the workers'
constexpr uint32_t kThreadStopWaitMs = 600;

constexpr const char* kReady = "Ready";
constexpr const char* kCaptionStart = "Start";
constexpr const char* kCaptionTryAgain = "Try Again";
constexpr const char* kAllInstalled = "All items have been installed.";
constexpr const char* kReadFileFail = "Read file fail!";
// Where the probe is registered while it asks the programmer its name: no port has this name.
const std::string kProbeKey;

}  // namespace

const char* MultiPortVerdictText(int code) {
    return PortRunVerdictText(code, VerdictLayout::MultiPort);
}

struct MultiPortRun::State {
    struct Job {
        DevTypeInfo port;  // DevId: the port name
        std::string file;
        bool done = false;
        int updateKind = 0;
        bool Is(const std::string& portName, const std::string& fileName) const {
            return port.DevId == portName && file == fileName;
        }
    };
    // An image of the list: checked when a run starts, read when the first job of the run needs
    // it and kept only while jobs use it, so a long list never sits in memory whole.
    struct LoadedFile {
        std::mutex loadMutex;  // one read at a time; held across it, before the state lock
        std::weak_ptr<const std::vector<uint8_t>> image;
        int updateKind = 0;
        std::string sha256;  // of the last read, for the attempts' records
        uint64_t size = 0;
    };
    struct Image {
        std::shared_ptr<const std::vector<uint8_t>> bytes;
        int updateKind = 0;
        std::string sha256;
        uint64_t size = 0;
    };
    // Pairs whose port went before they ended "OK     : Update done!", with the last status
    // their row showed: the run is not complete while any is left, and they are run again when
    // their port is back for "Try Again".
    struct LostJob {
        Job job;
        std::string status;
    };

    // Set before the run starts; read by the threads.
    DevTypeInfo product;
    std::string folder;
    std::vector<std::string> fileNames;
    PortListSource portList;
    std::shared_ptr<AttemptLog> attemptLog;  // set before the first run
    // Used by one thread at a time: the caller's, or the thread of StartValidateFiles.
    std::shared_ptr<CUsbDevInterface> probe;

    // The kind a listed image starts from: an "aut.ini" lists ".AUT" images, which the first
    // generation takes as data images, as the batch and download runs give them.
    int ListedKind(const std::string& name) const {
        return UpdateKindNumber(
            UpgradePlan::For(product, UpgradeWay::MultiPort, FileKindOfName(name)).kind);
    }
    std::atomic<bool> validating{false};
    // The name the programmer reported, asked once per run by the coordinator before it starts
    // the workers, which then only read it.
    std::optional<std::string> programmerName;

    WorkerSlots threads{kWorkers + 1};
    ActiveDevices active;

    // The state lock: everything below, and every call to the observer, which is made with it
    // held (so calls reach the observer in the order the state changed, and none after the
    // destructor has cleared it). Never held across device work or a file read.
    mutable std::mutex mutex;
    MultiPortObserver* observer = nullptr;
    bool closed = false;
    // The running run's cancel: raised from construction until a run begins (a fresh token),
    // and for good once closed. A worker holds the token of its own run.
    CancelToken stop;
    std::vector<Job> jobs;
    std::vector<LostJob> lost;
    std::set<std::string> pending;  // byte-wise order: COM10 before COM2
    std::map<std::string, std::shared_ptr<LoadedFile>> files;
    bool readFailTold = false;
    std::vector<Row> rows;
    bool built = false;  // whether the list exists
    std::string caption = kCaptionStart;
    bool enabled = true;

    State() { stop.Cancel(); }

    // With the state lock held.
    template <typename F>
    void TellLocked(F&& call) {
        if (observer) call(*observer);
    }
    template <typename F>
    void Tell(F&& call) {
        std::lock_guard<std::mutex> lock(mutex);
        TellLocked(std::forward<F>(call));
    }

    bool Closed() const {
        std::lock_guard<std::mutex> lock(mutex);
        return closed;
    }

    bool AllJobsDoneLocked() const {
        if (!lost.empty()) return false;
        for (const Job& job : jobs)
            if (!job.done) return false;
        return true;
    }
    void OfferStartLocked(const std::string& text, bool on) {
        caption = text;
        enabled = on;
        TellLocked([&](MultiPortObserver& o) { o.OnStartAction(text, on); });
    }
    void UpdateStartOfferLocked() {
        OfferStartLocked(AllJobsDoneLocked() ? kCaptionStart : kCaptionTryAgain, true);
    }

    // Every status begins a new attempt; a verdict marks the job done or not. Nothing is
    // written once the job's run is stopped.
    void WriteJob(const Job& job, const RowStatus& status, const CancelToken& run, bool done) {
        std::lock_guard<std::mutex> lock(mutex);
        for (Job& j : jobs)
            if (j.Is(job.port.DevId, job.file)) j.done = done;
        if (run.IsCancelled()) return;
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].port != job.port.DevId || rows[i].file != job.file) continue;
            rows[i].status = status.text;
            TellLocked([&](MultiPortObserver& o) { o.OnRowStatus(i, status); });
        }
    }
    void SetJobStatus(const Job& job, const RowStatus& status, const CancelToken& run) {
        WriteJob(job, status, run, false);
    }
    void ReportVerdict(const Job& job, const RunResult& result, const CancelToken& run) {
        WriteJob(job, {MultiPortVerdictText(result.code), -1, result}, run, result.IsDone());
    }

    bool FindJob(const std::string& port, const std::string& file, Job& out) const {
        std::lock_guard<std::mutex> lock(mutex);
        for (const Job& job : jobs) {
            if (job.Is(port, file)) {
                out = job;
                return true;
            }
        }
        return false;
    }
    bool TakeNextPort(std::string& port) {
        std::lock_guard<std::mutex> lock(mutex);
        if (pending.empty()) return false;
        port = *pending.begin();
        pending.erase(pending.begin());
        return true;
    }
    // The image of a listed file, read now unless a job still holds it. None when it no longer
    // loads (changed since the run began): "Read file fail!" once, and its jobs are passed over.
    Image FileOf(const std::string& name, const CancelToken& run) {
        std::shared_ptr<LoadedFile> file;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = files.find(name);
            if (it == files.end()) return {};
            file = it->second;
        }
        std::lock_guard<std::mutex> loading(file->loadMutex);
        if (auto bytes = file->image.lock()) {
            return {bytes, file->updateKind, file->sha256, file->size};
        }
        std::optional<std::string> asked = programmerName;
        UpdateLoadResult r =
            LoadPortRunImage(product, ListedKind(name), folder + name, active, &asked);
        if (!r.ok() || r.updateKind != file->updateKind) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!run.IsCancelled() && !readFailTold) {
                readFailTold = true;
                TellLocked([](MultiPortObserver& o) { o.OnMessage(kReadFileFail); });
            }
            return {};
        }
        auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(r.image));
        file->image = bytes;
        std::error_code sizeUnknown;
        const uint64_t size = std::filesystem::file_size(folder + name, sizeUnknown);
        file->sha256 = r.sha256;
        file->size = sizeUnknown ? 0 : size;
        return {bytes, file->updateKind, file->sha256, file->size};
    }

    // Every image checked anew, in list order, without reading the bodies; false at the first
    // that does not load. On the coordinator, before the workers start.
    bool LoadAllFiles() {
        programmerName.reset();
        {
            std::lock_guard<std::mutex> lock(mutex);
            readFailTold = false;
        }
        for (const std::string& name : fileNames) {
            UpdateLoadResult r = LoadPortRunImage(product, ListedKind(name), folder + name, active,
                                                  &programmerName, /*keepImage=*/false);
            if (!r.ok()) return false;
            auto file = std::make_shared<LoadedFile>();
            file->updateKind = r.updateKind;
            std::lock_guard<std::mutex> lock(mutex);
            files[name] = std::move(file);
        }
        return true;
    }

    void RunWorker(const CancelToken& run) {
        std::string port;
        while (!run.IsCancelled() && TakeNextPort(port)) {
            for (const std::string& file : fileNames) {
                if (run.IsCancelled()) return;
                Job job;
                if (!FindJob(port, file, job) || job.done) continue;  // removed, or done before
                Image loaded = FileOf(file, run);
                if (!loaded.bytes) continue;
                job.updateKind = loaded.updateKind;
                std::unique_ptr<AttemptLog::Entry> attempt;
                if (attemptLog) {
                    attempt =
                        attemptLog->Begin({product.DevName, product.DevType, port, folder + file,
                                           loaded.size, loaded.sha256, loaded.updateKind});
                }
                RowStatus last;
                std::string handheldName;
                bool portGone = false;
                // The attempt's running row follows the job: its handheld, step and bytes.
                auto bytesSoFar = [&] {
                    return BytesWritten({}, loaded.bytes->size(), std::max(last.percent, 0), 100);
                };
                PortJobHost host{active,
                                 run,
                                 [&](const RowStatus& status) {
                                     if (status.percent >= 0) {
                                         last.percent = status.percent;
                                         if (attempt)
                                             attempt->Progress(TransferStep::Blocks, bytesSoFar());
                                     }
                                     last.text = status.text;
                                     SetJobStatus(job, status, run);
                                 },
                                 [&] {
                                     Job still;
                                     return FindJob(port, file, still);
                                 },
                                 [&](const std::string& name) {
                                     handheldName = name;
                                     if (attempt) attempt->Found(port, name);
                                 },
                                 [&](TransferStep step) {
                                     if (attempt) attempt->Progress(step, bytesSoFar());
                                 },
                                 [&] { portGone = true; }};
                const RunResult result =
                    RunPortJob(product, port, job.updateKind, *loaded.bytes, host);
                if (!run.IsCancelled()) ReportVerdict(job, result, run);
                if (attempt)
                    EndAttempt(*attempt, job, result, last, handheldName, loaded, run, portGone);
            }
        }
    }

    // How the pair's attempt ended: a job whose port went meanwhile was pulled (its row went
    // with it), one whose run was stopped was cancelled; otherwise its verdict stands.
    void EndAttempt(AttemptLog::Entry& attempt, const Job& job, RunResult result,
                    const RowStatus& last, const std::string& handheldName, const Image& image,
                    const CancelToken& run, bool portGone) {
        Job still;
        const bool pulled = portGone || !FindJob(job.port.DevId, job.file, still);
        std::string verdict = MultiPortVerdictText(result.code);
        if (!result.IsDone() && (pulled || run.IsCancelled())) {
            result.outcome = pulled ? RunOutcome::Pulled : RunOutcome::Cancelled;
            verdict = last.text;
        }
        const uint64_t size = image.bytes ? image.bytes->size() : 0;
        attempt.End({result, verdict, BytesWritten(result, size, last.percent, 100), job.port.DevId,
                     handheldName});
    }

    // ValidateFile with the probe. A programmer's name is asked once and kept in
    // `programmerName` for the next files of the same list.
    bool Validate(const std::string& fullPath, std::optional<std::string>& programmerName) {
        if (!probe) return false;
        CUsbDevInterface& dev = *probe;
        UpdateLoadRequest request;
        request.product = product;
        switch (product.USBType) {
            case ProtocolKind::NewGeneration:
            case ProtocolKind::Obd:
                dev.SetUpdateKind(static_cast<uint32_t>(
                    ClassifyUpdateKind(fullPath, static_cast<int>(dev.UpdateKind()))));
                break;
            case ProtocolKind::Programmer:
                dev.SetUpdateKind(update_kind::kProgrammer);
                request.programmerName = [&](const std::string& devName) -> std::string {
                    if (!programmerName) programmerName = QueryProgrammerName(devName);
                    return *programmerName;
                };
                break;
            default:
                break;
        }
        request.updateKind = static_cast<int>(dev.UpdateKind());
        return LoadUpdateFile(fullPath, request, UpdateLoadRules::MultiPortCheck()).ok();
    }
    // The name the programmer reports, through the probe; closing the run cancels it.
    std::string QueryProgrammerName(const std::string& devName) {
        active.Add(kProbeKey, probe.get(), probe->CancelRequested);
        std::string name;
        // Registered first: a close either comes before this look or cancels the query.
        if (!Closed() && probe->FindDevice(devName) == find_result::kFound) name = probe->DevName();
        if (probe->IsPortOpen()) probe->ClosePort();
        active.Remove(kProbeKey, probe.get());
        return name;
    }

    // The pairs of a port that went and is connected again get their jobs and rows back
    // ("Ready", after the others) and are run with the next run.
    void RestoreLostJobs(const std::vector<DevTypeInfo>& ports) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = lost.begin(); it != lost.end();) {
            const bool connected =
                std::any_of(ports.begin(), ports.end(),
                            [&](const DevTypeInfo& p) { return p.DevId == it->job.port.DevId; });
            if (!connected) {
                ++it;
                continue;
            }
            it->job.done = false;
            jobs.push_back(it->job);
            const Job& job = jobs.back();
            rows.push_back({job.port.DevId, job.file, kReady});
            const size_t index = rows.size() - 1;
            TellLocked([&](MultiPortObserver& o) {
                o.OnRowAdded(index, job.port.DevId, job.file, kReady);
            });
            it = lost.erase(it);
        }
    }

    void ThreadEnded(bool allEmpty) {
        if (!allEmpty) return;
        std::lock_guard<std::mutex> lock(mutex);
        UpdateStartOfferLocked();
        TellLocked([](MultiPortObserver& o) { o.OnRunEnded(); });
    }

    static void Coordinate(const std::shared_ptr<State>& self) {
        State& s = *self;
        CancelToken run;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.closed) return;
            s.stop = run;
        }
        if (!s.LoadAllFiles()) {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (!run.IsCancelled())
                s.TellLocked([](MultiPortObserver& o) { o.OnMessage(kReadFileFail); });
            s.UpdateStartOfferLocked();
            return;
        }
        if (run.IsCancelled()) return;
        // Eight workers whatever the number of ports: one that finds nothing pending ends.
        for (size_t i = 0; i < kWorkers; ++i)
            s.threads.StartIfEmpty(
                i, [self, run] { self->RunWorker(run); },
                [self](bool allEmpty) { self->ThreadEnded(allEmpty); });
    }

    void CloseSteps() {
        {
            // A writer of the rows that saw the run going has finished; every later one sees it
            // stopped.
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
            stop.Cancel();
        }
        active.CancelAll();
        threads.StopAll(kThreadStopWaitMs);
    }
};

MultiPortRun::MultiPortRun(MultiPortObserver& observer) : state_(std::make_shared<State>()) {
    state_->observer = &observer;
}

MultiPortRun::~MultiPortRun() {
    state_->CloseSteps();
    if (state_->probe && state_->probe->IsPortOpen()) state_->probe->ClosePort();
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->observer = nullptr;
}

bool MultiPortRun::SetDevice(const DevTypeInfo& product, ImageKind kind) {
    State& s = *state_;
    s.product = product;
    s.probe = CProductFactory::Create(product.USBType);
    if (!s.probe) return false;
    s.probe->SetUpdateKind(static_cast<uint32_t>(UpdateKindNumber(kind)));
    return true;
}

bool MultiPortRun::ValidateFile(const std::string& fullPath) {
    if (Validating()) return false;
    std::optional<std::string> programmerName;
    return state_->Validate(fullPath, programmerName);
}

void MultiPortRun::StartValidateFiles(std::vector<std::string> fullPaths) {
    State& s = *state_;
    if (s.Closed() || s.threads.AnyBusy()) return;
    s.validating = true;
    auto self = state_;
    auto refused = std::make_shared<std::optional<std::string>>();
    // Told once the slot is free again, so that the answer may start the next check at once.
    const bool started = s.threads.StartIfEmpty(
        kCoordinatorSlot,
        [self, refused, paths = std::move(fullPaths)] {
            std::optional<std::string> programmerName;
            for (const std::string& path : paths) {
                if (!self->Validate(path, programmerName)) {
                    *refused = path;
                    break;
                }
            }
        },
        [self, refused](bool) {
            self->validating = false;
            self->Tell([&](MultiPortObserver& o) {
                o.OnFilesValidated(!refused->has_value(), refused->value_or(std::string()));
            });
        });
    if (!started) s.validating = false;
}

bool MultiPortRun::Validating() const {
    return state_->validating.load();
}

void MultiPortRun::SetFolder(const std::string& folder) {
    state_->folder = folder;
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') state_->folder += '/';
}

void MultiPortRun::SetFileNames(std::vector<std::string> names) {
    std::set<std::string> seen;
    std::erase_if(names, [&](const std::string& name) { return !seen.insert(name).second; });
    state_->fileNames = std::move(names);
}

void MultiPortRun::SetPortList(PortListSource source) {
    state_->portList = std::move(source);
}

void MultiPortRun::SetAttemptLog(std::shared_ptr<AttemptLog> log) {
    state_->attemptLog = std::move(log);
}

void MultiPortRun::BuildRows() {
    State& s = *state_;
    const std::vector<DevTypeInfo> ports = s.portList ? s.portList() : std::vector<DevTypeInfo>{};
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const std::string& file : s.fileNames)
        for (const DevTypeInfo& port : ports) s.jobs.push_back({port, file, false, 0});
    for (const State::Job& job : s.jobs) {
        s.rows.push_back({job.port.DevId, job.file, kReady});
        const size_t index = s.rows.size() - 1;
        s.TellLocked(
            [&](MultiPortObserver& o) { o.OnRowAdded(index, job.port.DevId, job.file, kReady); });
    }
    s.built = true;
}

void MultiPortRun::StartOrRetry() {
    State& s = *state_;
    // Nothing is offered while a run goes on.
    if (s.Closed() || s.threads.AnyBusy()) return;
    const std::vector<DevTypeInfo> ports = s.portList ? s.portList() : std::vector<DevTypeInfo>{};
    s.RestoreLostJobs(ports);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.AllJobsDoneLocked()) {
            s.TellLocked([](MultiPortObserver& o) { o.OnMessage(kAllInstalled); });
            return;
        }
        s.OfferStartLocked(s.caption, false);
        for (const DevTypeInfo& port : ports) s.pending.insert(port.DevId);
    }
    auto self = state_;
    s.threads.StartIfEmpty(
        kCoordinatorSlot, [self] { State::Coordinate(self); },
        [self](bool allEmpty) { self->ThreadEnded(allEmpty); });
}

void MultiPortRun::RemovePort(const std::string& port) {
    State& s = *state_;
    {
        // In one step, so that the run never looks complete in between.
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.built) return;
        s.pending.erase(port);
        std::map<std::string, std::string> lastStatus;  // by file: where each pair stopped
        for (const Row& row : s.rows)
            if (row.port == port) lastStatus.emplace(row.file, row.status);
        for (const State::Job& job : s.jobs)
            if (job.port.DevId == port && !job.done) s.lost.push_back({job, lastStatus[job.file]});
        std::erase_if(s.jobs, [&](const State::Job& job) { return job.port.DevId == port; });
        for (size_t i = s.rows.size(); i-- > 0;) {
            if (s.rows[i].port != port) continue;
            s.rows.erase(s.rows.begin() + static_cast<std::ptrdiff_t>(i));
            s.TellLocked([&](MultiPortObserver& o) { o.OnRowRemoved(i); });
        }
    }
    // Cancelled once its jobs are gone: the worker then finds no further image for the port
    // instead of opening it again.
    s.active.Cancel(port);
}

void MultiPortRun::Close() {
    state_->CloseSteps();
}

PortWatch::RunHooks MultiPortRun::WatchHooks() {
    return {nullptr, [this](const std::string& port, bool) { RemovePort(port); }};
}

std::vector<MultiPortRun::Row> MultiPortRun::Rows() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->rows;
}

std::string MultiPortRun::StartCaption() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->caption;
}

bool MultiPortRun::StartEnabled() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->enabled;
}

bool MultiPortRun::AllJobsDone() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->AllJobsDoneLocked();
}

std::vector<MultiPortRun::Row> MultiPortRun::NotDone() const {
    State& s = *state_;
    std::vector<Row> out;
    std::map<std::pair<std::string, std::string>, std::string> shown;
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const Row& row : s.rows) shown[{row.port, row.file}] = row.status;
    for (const State::Job& job : s.jobs)
        if (!job.done) out.push_back({job.port.DevId, job.file, shown[{job.port.DevId, job.file}]});
    for (const State::LostJob& l : s.lost) out.push_back({l.job.port.DevId, l.job.file, l.status});
    return out;
}
bool MultiPortRun::AnyThreadRunning() const {
    return state_->threads.AnyBusy();
}
bool MultiPortRun::WaitIdle(uint32_t ms) const {
    return state_->threads.WaitAllEmpty(ms);
}
size_t MultiPortRun::AbandonedThreads() const {
    return state_->threads.Abandoned();
}

}  // namespace kestrix
