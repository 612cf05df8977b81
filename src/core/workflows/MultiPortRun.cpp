#include "core/workflows/MultiPortRun.h"

#include <algorithm>
#include <atomic>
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
        std::mutex mutex;  // one read at a time
        std::weak_ptr<const std::vector<uint8_t>> image;
        int updateKind = 0;
    };
    struct Image {
        std::shared_ptr<const std::vector<uint8_t>> bytes;
        int updateKind = 0;
    };

    std::mutex observerMutex;
    MultiPortObserver* observer = nullptr;

    // Set by the panel before the dialog runs; read by the threads.
    DevTypeInfo product;
    std::string folder;
    std::vector<std::string> fileNames;
    PortListSource portList;
    // Used by one thread at a time: the caller's, or the thread of StartValidateFiles.
    std::shared_ptr<CUsbDevInterface> probe;

    // The kind a listed image starts from: an "aut.ini" lists ".AUT" images, which the first
    // generation takes as data images, as the batch and download runs give them.
    int ListedKind(const std::string& name) const {
        return UpdateKindNumber(
            UpgradePlan::For(product, UpgradeWay::MultiPort, FileKindOfName(name)).kind);
    }
    std::atomic<bool> validating{false};

    // True from construction until a run begins, and for good once closed.
    StopFlag stop;
    std::mutex controlMutex;  // closed, and the coordinator's clearing of the stop flag
    bool closed = false;

    WorkerSlots threads{kWorkers + 1};
    ActiveDevices active;

    mutable std::mutex jobsMutex;
    std::vector<Job> jobs;
    // Pairs whose port went before they ended "OK     : Update done!", with the last status
    // their row showed: the run is not complete while any is left, and they are run again when
    // their port is back for "Try Again".
    struct LostJob {
        Job job;
        std::string status;
    };
    std::vector<LostJob> lost;
    std::mutex pendingMutex;
    std::set<std::string> pending;  // byte-wise order: COM10 before COM2
    mutable std::mutex filesMutex;
    std::map<std::string, std::shared_ptr<LoadedFile>> files;
    // The name the programmer reported, asked once per run; set before the workers start.
    std::optional<std::string> programmerName;
    std::atomic<bool> readFailTold{false};
    mutable std::mutex rowsMutex;  // the rows, and whether the list exists
    std::vector<Row> rows;
    bool built = false;
    mutable std::mutex buttonMutex;
    std::string caption = kCaptionStart;
    bool enabled = true;

    State() { stop.Set(); }

    template <typename F>
    void Tell(F&& call) {
        std::lock_guard<std::mutex> lock(observerMutex);
        if (observer) call(*observer);
    }

    bool Closed() {
        std::lock_guard<std::mutex> lock(controlMutex);
        return closed;
    }

    bool AllJobsDone() const {
        std::lock_guard<std::mutex> lock(jobsMutex);
        if (!lost.empty()) return false;
        for (const Job& job : jobs)
            if (!job.done) return false;
        return true;
    }
    void Button(const std::string& text, bool on) {
        std::lock_guard<std::mutex> lock(buttonMutex);
        caption = text;
        enabled = on;
        Tell([&](MultiPortObserver& o) { o.OnStartButton(text, on); });
    }
    void UpdateStartButton() { Button(AllJobsDone() ? kCaptionStart : kCaptionTryAgain, true); }

    // The Status cell of the job's rows, unless the run is stopped.
    void WriteRows(const Job& job, const RowStatus& status) {
        std::lock_guard<std::mutex> lock(rowsMutex);
        if (stop.IsSet()) return;
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].port != job.port.DevId || rows[i].file != job.file) continue;
            rows[i].status = status.text;
            Tell([&](MultiPortObserver& o) { o.OnRowStatus(i, status); });
        }
    }
    void MarkJobs(const Job& job, bool done) {
        std::lock_guard<std::mutex> lock(jobsMutex);
        for (Job& j : jobs)
            if (j.Is(job.port.DevId, job.file)) j.done = done;
    }
    // Every status begins a new attempt.
    void SetJobStatus(const Job& job, const RowStatus& status) {
        MarkJobs(job, false);
        WriteRows(job, status);
    }
    void ReportVerdict(const Job& job, const RunResult& result) {
        MarkJobs(job, result.IsDone());
        WriteRows(job, {MultiPortVerdictText(result.code), -1, result});
    }

    bool FindJob(const std::string& port, const std::string& file, Job& out) const {
        std::lock_guard<std::mutex> lock(jobsMutex);
        for (const Job& job : jobs) {
            if (job.Is(port, file)) {
                out = job;
                return true;
            }
        }
        return false;
    }
    bool TakeNextPort(std::string& port) {
        std::lock_guard<std::mutex> lock(pendingMutex);
        if (pending.empty()) return false;
        port = *pending.begin();
        pending.erase(pending.begin());
        return true;
    }
    // The image of a listed file, read now unless a job still holds it. None when it no longer
    // loads (changed since the run began): "Read file fail!" once, and its jobs are passed over.
    Image FileOf(const std::string& name) {
        std::shared_ptr<LoadedFile> file;
        {
            std::lock_guard<std::mutex> lock(filesMutex);
            auto it = files.find(name);
            if (it == files.end()) return {};
            file = it->second;
        }
        std::lock_guard<std::mutex> lock(file->mutex);
        if (auto bytes = file->image.lock()) return {bytes, file->updateKind};
        std::optional<std::string> asked = programmerName;
        UpdateLoadResult r =
            LoadPortRunImage(product, ListedKind(name), folder + name, active, &asked);
        if (!r.ok() || r.updateKind != file->updateKind) {
            if (!stop.IsSet() && !readFailTold.exchange(true))
                Tell([](MultiPortObserver& o) { o.OnMessage(kReadFileFail); });
            return {};
        }
        auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(r.image));
        file->image = bytes;
        return {bytes, file->updateKind};
    }

    // Every image checked anew, in list order, without reading the bodies; false at the first
    // that does not load.
    bool LoadAllFiles() {
        programmerName.reset();
        readFailTold = false;
        for (const std::string& name : fileNames) {
            UpdateLoadResult r = LoadPortRunImage(product, ListedKind(name), folder + name, active,
                                                  &programmerName, /*keepImage=*/false);
            if (!r.ok()) return false;
            auto file = std::make_shared<LoadedFile>();
            file->updateKind = r.updateKind;
            std::lock_guard<std::mutex> lock(filesMutex);
            files[name] = std::move(file);
        }
        return true;
    }

    void RunWorker() {
        std::string port;
        while (!stop.IsSet() && TakeNextPort(port)) {
            for (const std::string& file : fileNames) {
                if (stop.IsSet()) return;
                Job job;
                if (!FindJob(port, file, job) || job.done) continue;  // removed, or done before
                Image loaded = FileOf(file);
                if (!loaded.bytes) continue;
                job.updateKind = loaded.updateKind;
                PortJobHost host{active, stop,
                                 [&](const RowStatus& status) { SetJobStatus(job, status); },
                                 [&] {
                                     Job still;
                                     return FindJob(port, file, still);
                                 }};
                const RunResult result =
                    RunPortJob(product, port, job.updateKind, *loaded.bytes, host);
                if (!stop.IsSet()) ReportVerdict(job, result);
            }
        }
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
    // The name the programmer reports, through the probe; closing the dialog cancels it.
    std::string QueryProgrammerName(const std::string& devName) {
        active.Add(kProbeKey, probe);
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
        std::vector<Job> back;
        {
            std::lock_guard<std::mutex> lock(jobsMutex);
            for (auto it = lost.begin(); it != lost.end();) {
                const bool connected = std::any_of(
                    ports.begin(), ports.end(),
                    [&](const DevTypeInfo& p) { return p.DevId == it->job.port.DevId; });
                if (!connected) {
                    ++it;
                    continue;
                }
                it->job.done = false;
                jobs.push_back(it->job);
                back.push_back(it->job);
                it = lost.erase(it);
            }
        }
        for (const Job& job : back) {
            std::lock_guard<std::mutex> lock(rowsMutex);
            rows.push_back({job.port.DevId, job.file, kReady});
            const size_t index = rows.size() - 1;
            Tell([&](MultiPortObserver& o) {
                o.OnRowAdded(index, job.port.DevId, job.file, kReady);
            });
        }
    }

    void ThreadEnded(bool allEmpty) {
        if (!allEmpty) return;
        UpdateStartButton();
        Tell([](MultiPortObserver& o) { o.OnRunEnded(); });
    }

    static void Coordinate(const std::shared_ptr<State>& self) {
        State& s = *self;
        {
            std::lock_guard<std::mutex> lock(s.controlMutex);
            if (s.closed) return;
            s.stop.Clear();
        }
        if (!s.LoadAllFiles()) {
            if (!s.stop.IsSet()) s.Tell([](MultiPortObserver& o) { o.OnMessage(kReadFileFail); });
            s.UpdateStartButton();
            return;
        }
        if (s.stop.IsSet()) return;
        // Eight workers whatever the number of ports: one that finds nothing pending ends.
        for (size_t i = 0; i < kWorkers; ++i)
            s.threads.StartIfEmpty(
                i, [self] { self->RunWorker(); },
                [self](bool allEmpty) { self->ThreadEnded(allEmpty); });
    }

    void CloseSteps() {
        {
            std::lock_guard<std::mutex> lock(controlMutex);
            closed = true;
        }
        stop.Set();
        {
            // A writer that saw the flag clear has finished; every later one sees it set.
            std::lock_guard<std::mutex> lock(rowsMutex);
        }
        active.CancelAll();
        threads.WaitOrAbandon(kCoordinatorSlot, kThreadStopWaitMs);
        for (size_t i = 0; i < kWorkers; ++i) threads.WaitOrAbandon(i, kThreadStopWaitMs);
    }
};

MultiPortRun::MultiPortRun(MultiPortObserver& observer) : state_(std::make_shared<State>()) {
    state_->observer = &observer;
}

MultiPortRun::~MultiPortRun() {
    state_->CloseSteps();
    if (state_->probe && state_->probe->IsPortOpen()) state_->probe->ClosePort();
    std::lock_guard<std::mutex> lock(state_->observerMutex);
    state_->observer = nullptr;
}

bool MultiPortRun::SetDevice(const DevTypeInfo& product, int updateKind) {
    State& s = *state_;
    s.product = product;
    s.probe = CProductFactory::Create(product.USBType);
    if (!s.probe) return false;
    s.probe->SetUpdateKind(static_cast<uint32_t>(updateKind));
    return true;
}

bool MultiPortRun::ValidateFile(const std::string& fullPath) {
    if (Validating()) return false;
    std::optional<std::string> programmerName;
    return state_->Validate(fullPath, programmerName);
}

void MultiPortRun::StartValidateFiles(std::vector<std::string> fullPaths) {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.controlMutex);
        if (s.closed) return;
    }
    if (s.threads.AnyBusy()) return;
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
    state_->fileNames = std::move(names);
}

void MultiPortRun::SetPortList(PortListSource source) {
    state_->portList = std::move(source);
}

void MultiPortRun::BuildRows() {
    State& s = *state_;
    const std::vector<DevTypeInfo> ports = s.portList ? s.portList() : std::vector<DevTypeInfo>{};
    std::lock_guard<std::mutex> jobsLock(s.jobsMutex);
    for (const std::string& file : s.fileNames)
        for (const DevTypeInfo& port : ports) s.jobs.push_back({port, file, false, 0});
    for (const State::Job& job : s.jobs) {
        std::lock_guard<std::mutex> rowsLock(s.rowsMutex);
        s.rows.push_back({job.port.DevId, job.file, kReady});
        const size_t index = s.rows.size() - 1;
        s.Tell(
            [&](MultiPortObserver& o) { o.OnRowAdded(index, job.port.DevId, job.file, kReady); });
    }
    std::lock_guard<std::mutex> rowsLock(s.rowsMutex);
    s.built = true;
}

void MultiPortRun::PressStart() {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.controlMutex);
        if (s.closed) return;
    }
    // The button is disabled while a run goes on.
    if (s.threads.AnyBusy()) return;
    const std::vector<DevTypeInfo> ports = s.portList ? s.portList() : std::vector<DevTypeInfo>{};
    s.RestoreLostJobs(ports);
    if (s.AllJobsDone()) {
        s.Tell([](MultiPortObserver& o) { o.OnMessage(kAllInstalled); });
        return;
    }
    s.Button(StartCaption(), false);
    {
        std::lock_guard<std::mutex> lock(s.pendingMutex);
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
        std::lock_guard<std::mutex> lock(s.rowsMutex);
        if (!s.built) return;
    }
    {
        std::lock_guard<std::mutex> lock(s.pendingMutex);
        s.pending.erase(port);
    }
    std::map<std::string, std::string> lastStatus;  // by file: where each pair stopped
    {
        std::lock_guard<std::mutex> lock(s.rowsMutex);
        for (const Row& row : s.rows)
            if (row.port == port) lastStatus.emplace(row.file, row.status);
    }
    {
        // In one step, so that the run never looks complete in between.
        std::lock_guard<std::mutex> lock(s.jobsMutex);
        for (const State::Job& job : s.jobs)
            if (job.port.DevId == port && !job.done) s.lost.push_back({job, lastStatus[job.file]});
        std::erase_if(s.jobs, [&](const State::Job& job) { return job.port.DevId == port; });
    }
    {
        std::lock_guard<std::mutex> lock(s.rowsMutex);
        for (size_t i = s.rows.size(); i-- > 0;) {
            if (s.rows[i].port != port) continue;
            s.rows.erase(s.rows.begin() + static_cast<std::ptrdiff_t>(i));
            s.Tell([&](MultiPortObserver& o) { o.OnRowRemoved(i); });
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
    std::lock_guard<std::mutex> lock(state_->rowsMutex);
    return state_->rows;
}

std::string MultiPortRun::StartCaption() const {
    std::lock_guard<std::mutex> lock(state_->buttonMutex);
    return state_->caption;
}

bool MultiPortRun::StartEnabled() const {
    std::lock_guard<std::mutex> lock(state_->buttonMutex);
    return state_->enabled;
}

bool MultiPortRun::AllJobsDone() const {
    return state_->AllJobsDone();
}

std::vector<MultiPortRun::Row> MultiPortRun::NotDone() const {
    State& s = *state_;
    std::vector<Row> out;
    std::map<std::pair<std::string, std::string>, std::string> shown;
    {
        std::lock_guard<std::mutex> lock(s.rowsMutex);
        for (const Row& row : s.rows) shown[{row.port, row.file}] = row.status;
    }
    std::lock_guard<std::mutex> lock(s.jobsMutex);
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
