#include "core/workflows/DownloadRun.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/device/CancelToken.h"
#include "core/device/ProductFactory.h"
#include "core/packages/UpdateFile.h"
#include "core/shell/TraceLog.h"
#include "core/workflows/PortJob.h"
#include "core/workflows/TransferSequence.h"

namespace kestrix {

namespace {

using namespace programmer_timing;
using namespace transfer_code;

// The status texts of a single-device run.
constexpr const char* kUpdateDone = "Update done!";
constexpr const char* kWrongFile = "Wrong file.";
constexpr const char* kFileRefused = "Wrong file!";  // when the load fails
constexpr const char* kWrongDevice = "Wrong device.";
constexpr const char* kCommunicationFailure = "Communication failure, please exit.";
constexpr const char* kEraseFailure = "Erase failure, please exit.";
constexpr const char* kCheckFailure = "Check failure, please exit.";
constexpr const char* kDeviceMismatch = "设备不匹配";
constexpr const char* kCaptionCancel = "Cancel";
constexpr const char* kCaptionOk = "ok";

constexpr uint32_t kWorkerStopWaitMs = 600;
constexpr uint32_t kAfterCancelMs = 100;

}  // namespace

struct DownloadRun::State {
    std::mutex mutex;  // guards the observer pointer and the texts
    DownloadObserver* observer = nullptr;
    std::string status;
    std::string caption = kCaptionCancel;
    bool actionEnabled = true;

    DevTypeInfo product;
    int fileKind = 0;
    std::string expectedSha256;  // under `mutex`
    UpdateLoadResult lastLoad;   // under `mutex`: the last load's error, cause and digest
    CTraceLog* trace = nullptr;
    std::vector<uint8_t> image;
    bool hasImage = false;
    std::unique_ptr<CUsbDevInterface> device;
    bool reading = false;  // under `mutex`: a StartReadFile is at work

    // The run's cancel: its own pauses end on it, and the device object reads it.
    CancelToken cancel;
    std::atomic<bool> verdict{true};
    Outcome outcome = Outcome::Running;
    RunResult result;  // guarded by `mutex`

    // The attempt's record, begun by Start and ended with the result; under `mutex`.
    std::shared_ptr<AttemptLog> attemptLog;
    std::unique_ptr<AttemptLog::Entry> attempt;
    std::string filePath;
    uint64_t fileSize = 0;
    std::atomic<uint32_t> blocksDone{0}, blocks{0};
    std::atomic<TransferStep> step{TransferStep::Done};

    // The run's end, told once with the status then shown. It comes after the verdict's text
    // and before the offer of "ok", so that a window never shows "ok" for a run whose result
    // has not reached it. A run that was cancelled ends cancelled, whatever failed under it.
    void Conclude(RunResult r) {
        if (!r.IsDone() && cancel.IsCancelled()) r.outcome = RunOutcome::Cancelled;
        // Asked before the lock: the port map is read on the worker, never while a window
        // waits for the lock.
        const bool portGone = r.outcome == RunOutcome::Failed && r.stage != RunStage::File &&
                              device && device->PortNumber() > 0 &&
                              PortWentAway(*device, "COM" + std::to_string(device->PortNumber()));
        std::lock_guard<std::mutex> lock(mutex);
        if (result.Ended()) return;
        result = r;
        if (attempt) {
            // A cancelled run's record says where it stopped, not the status shown then.
            const std::string verdictText =
                result.outcome == RunOutcome::Cancelled ? CancelledText(result) : status;
            AttemptEnd end{result,
                           verdictText,
                           BytesWritten(result, image.size(), blocksDone, blocks),
                           {},
                           {}};
            // However the port went (a hang-up, an I/O error, its removal), the record says
            // pulled, as the port runs' records do; the run's own result stays as it is.
            if (portGone) end.result.outcome = RunOutcome::Pulled;
            if (device && device->PortNumber() > 0) {
                end.port = "COM" + std::to_string(device->PortNumber());
            }
            if (device) end.handheldName = device->DevName();
            attempt->End(end);
            attempt.reset();
        }
        if (observer) observer->OnResult(result, status);
    }
    void BeginAttempt() {
        std::lock_guard<std::mutex> lock(mutex);
        if (!attemptLog || attempt) return;
        attempt = attemptLog->Begin(FactsLocked());
    }
    AttemptFacts FactsLocked() const {
        AttemptFacts facts;
        facts.product = product.DevName;
        facts.devType = product.DevType;
        facts.filePath = filePath;
        facts.fileSize = fileSize;
        facts.fileSha256 = lastLoad.sha256;
        facts.updateKind = lastLoad.updateKind;
        return facts;
    }

    void Status(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        status = text;
        if (observer) observer->OnStatus(text, verdict);
    }
    void Fail(const std::string& text, const RunResult& r) {
        verdict = false;
        // A cancelled run fails because its port was closed under it: the run is closing
        // and that failure is not news.
        if (!cancel.IsCancelled()) Status(text);
        Conclude(r);
    }
    void Offer(const std::string& newCaption, bool enabled) {
        std::lock_guard<std::mutex> lock(mutex);
        caption = newCaption;
        actionEnabled = enabled;
        if (observer) observer->OnAction(caption, enabled);
    }
    void EnableAction() {
        std::string current;
        {
            std::lock_guard<std::mutex> lock(mutex);
            current = caption;
        }
        Offer(current, true);
    }
    void RangeOf(uint32_t blocks) {
        std::lock_guard<std::mutex> lock(mutex);
        if (observer) observer->OnProgressRange(blocks);
    }
    void Step() {
        std::lock_guard<std::mutex> lock(mutex);
        if (observer) observer->OnProgressStep();
        if (attempt) attempt->Progress(step, BytesWritten({}, image.size(), blocksDone, blocks));
    }
    void Ended() {
        // A worker that stopped on a cancel before any step failed.
        Conclude(RunResult::Of(RunOutcome::Cancelled));
        step = TransferStep::Done;
        bool failed;
        {
            std::lock_guard<std::mutex> lock(mutex);
            failed = result.outcome == RunOutcome::Failed;
        }
        // A run that failed has nothing left to cancel: its button closes it.
        if (failed) Offer(kCaptionOk, true);
        std::lock_guard<std::mutex> lock(mutex);
        if (observer) observer->OnRunEnded();
    }
    // The window hears of each step, and the attempt's running row follows them.
    void StepBegun(TransferStep s) {
        step = s;
        std::lock_guard<std::mutex> lock(mutex);
        if (observer) observer->OnStep(s);
        if (attempt) attempt->Progress(s, BytesWritten({}, image.size(), blocksDone, blocks));
    }
    void Retry(const RetryNote& note) {
        std::lock_guard<std::mutex> lock(mutex);
        if (observer) observer->OnRetry(note);
    }
    // A pause that a cancel cuts short.
    void Wait(uint32_t ms) { cancel.WaitFor(ms); }

    void MakeDevice();
    bool Load(const std::string& path);
    bool Cancelled();
    void Work();
    bool ProcessInitDevice();
    void Transfer();
};

namespace {

class Reporter : public TransferReporter {
  public:
    explicit Reporter(DownloadRun::State& state) : state_(state) {}
    void Status(const std::string& text) override { state_.Status(text); }
    void Progress(uint32_t done, uint32_t blocks) override {
        state_.blocks = blocks;
        state_.blocksDone = done;
        if (done == 0)
            state_.RangeOf(blocks);
        else
            state_.Step();
    }
    bool Cancelled() override { return state_.cancel.IsCancelled(); }
    void Wait(uint32_t ms) override { state_.Wait(ms); }
    void StepBegun(TransferStep step) override { state_.StepBegun(step); }
    void Retry(const RetryNote& note) override { state_.Retry(note); }

  private:
    DownloadRun::State& state_;
};

}  // namespace

// Whether the run was cancelled (the device object has seen it too: it reads the same token).
bool DownloadRun::State::Cancelled() {
    return cancel.IsCancelled();
}

// Finds the handheld; true when the transfer may start. A cancel is looked at after every
// search, before anything that changes the device.
bool DownloadRun::State::ProcessInitDevice() {
    CUsbDevInterface& dev = *device;
    int r = dev.FindDevice(product.DevName);
    if (Cancelled()) return false;
    if (product.USBType == ProtocolKind::Programmer) {
        if (r == find_result::kFound && IsProgrammerRelative(product.DevType)) {
            // The tool runs its application: switch it to its loader and find it again once it
            // has re-enumerated.
            if (dev.SwitchToLoader() != newgen::result::kAccepted) return !Cancelled();
            dev.ClosePort();
            Wait(kReconnectFirstWaitMs);
            for (int i = 0; i < kReconnectTries; ++i) {
                if (Cancelled()) return false;
                r = dev.FindDevice(product.DevName);
                if (r == find_result::kFound) return !Cancelled();
                Wait(kReconnectRetryWaitMs);
            }
        } else if (r == find_result::kFound) {
            return true;
        } else if (r == find_result::kOtherModel) {
            if (dev.RestartToLoader(kRestartDelayMs) != newgen::result::kAccepted || Cancelled() ||
                dev.WaitLoaderReady() != newgen::result::kAccepted) {
                Fail(kCommunicationFailure, RunResult::FailedAt(RunStage::Connect, kFailed));
                return false;
            }
            r = dev.FindDevice(product.DevName);
            if (Cancelled()) return false;
        }
    }
    if (r == find_result::kFound) {
        verdict = true;
        return true;
    }
    RunResult failed = r == find_result::kOtherModel
                           ? RunResult::FailedAt(RunStage::Connect, kFailed, TransferStep::Identify)
                           : RunResult::FailedAt(RunStage::Connect, kPortNotOpened);
    failed.cause.answer = dev.LastFault();
    Fail(r == find_result::kOtherModel ? kDeviceMismatch : kCommunicationFailure, failed);
    return false;
}

void DownloadRun::State::Transfer() {
    CUsbDevInterface& dev = *device;
    verdict = true;
    if (product.USBType == ProtocolKind::Programmer && product.DevType == dev_type::kKora) {
        // A loader that does not restart or never gets ready is a failure the user is told
        // of, as every other step's.
        if (Cancelled()) return;
        if (dev.RestartToLoader(kRestartDelayMs) != newgen::result::kAccepted) {
            Fail(kCommunicationFailure, RunResult::FailedAt(RunStage::Connect, kFailed));
            EnableAction();
            return;
        }
        Wait(kRestartDelayMs);
        if (Cancelled()) return;
        if (dev.WaitLoaderReady() != newgen::result::kAccepted) {
            Fail(kCommunicationFailure, RunResult::FailedAt(RunStage::Connect, kFailed));
            EnableAction();
            return;
        }
    }
    Reporter reporter(*this);
    TransferOutcome out = RunTransfer(dev, product, image, TransferStyle::SingleDevice(), reporter);
    const RunResult ended = RunResult::OfTransfer(out, cancel.IsCancelled());
    switch (out.step) {
        case TransferStep::Done:
            EnableAction();
            verdict = true;
            Status(kUpdateDone);
            Conclude(ended);
            Offer(kCaptionOk, true);
            return;
        case TransferStep::Cancelled:
            Conclude(ended);
            EnableAction();
            return;
        case TransferStep::Identify:
            Fail(kWrongDevice, ended);
            break;
        case TransferStep::Erase:
            Fail(kEraseFailure, ended);
            break;
        case TransferStep::Check:
            Fail(kCheckFailure, ended);
            break;
        // A refused time stamp or region table leaves no status of its own: without a failure
        // text the user would read "Communicating..." and never learn the upgrade had failed.
        case TransferStep::TimeStamp:
        case TransferStep::RegionTable:
        case TransferStep::Enter:
        case TransferStep::Blocks:
        case TransferStep::End:
        case TransferStep::Restart:
            Fail(kCommunicationFailure, ended);
            break;
    }
    EnableAction();
}

void DownloadRun::State::Work() {
    if (ProcessInitDevice()) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (attempt && device->PortNumber() > 0) {
                attempt->Found("COM" + std::to_string(device->PortNumber()), device->DevName());
            }
        }
        Transfer();
    }
    Ended();
}

DownloadRun::DownloadRun(DownloadObserver& observer)
    : state_(std::make_shared<State>()), worker_(kWorkerStopWaitMs), reader_(kWorkerStopWaitMs) {
    state_->observer = &observer;
}

DownloadRun::~DownloadRun() {
    // A name query still at work is broken off and given the worker's bound.
    if (Reading()) SetCancel(1);
    reader_.Stop();
    // A worker stuck in a device operation past the bound is let go; it owns a share of
    // everything it uses, so nothing is freed under it.
    worker_.Stop();
    DetachObserver();
}

void DownloadRun::DetachObserver() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->observer = nullptr;
}

void DownloadRun::SetProduct(const DevTypeInfo& product) {
    state_->product = product;
}
void DownloadRun::SetFileKind(ImageKind kind) {
    state_->fileKind = UpdateKindNumber(kind);
}
void DownloadRun::SetTraceLog(CTraceLog* trace) {
    state_->trace = trace;
}

// Makes the device object for the product; on the caller's thread, so that a cancel reaches
// the object while its load runs elsewhere.
void DownloadRun::State::MakeDevice() {
    device = CProductFactory::Create(product.USBType);
    if (!device) return;
    device->SetUpdateKind(static_cast<uint32_t>(fileKind));
    device->CancelRequested = cancel;
}

bool DownloadRun::State::Load(const std::string& path) {
    UpdateLoadRequest request;
    request.product = product;
    request.updateKind = fileKind;
    {
        std::lock_guard<std::mutex> lock(mutex);
        request.expectedSha256 = expectedSha256;
    }
    CUsbDevInterface* dev = device.get();
    request.programmerName = [this, dev](const std::string& devName) -> std::string {
        if (!dev || cancel.IsCancelled()) return {};
        std::string name =
            dev->FindDevice(devName) == find_result::kFound ? dev->DevName() : std::string();
        dev->ClosePort();
        return name;
    };
    UpdateLoadResult result =
        ReadUpdateFile(path, request, trace ? trace : &CTraceLog::GetInstance());
    std::error_code sizeUnknown;
    const uint64_t size = std::filesystem::file_size(path, sizeUnknown);
    std::lock_guard<std::mutex> lock(mutex);
    filePath = path;
    fileSize = sizeUnknown ? 0 : size;
    lastLoad.updateKind = result.updateKind;
    lastLoad.error = result.error;
    lastLoad.checksumCause = result.checksumCause;
    lastLoad.sha256 = result.sha256;
    if (!result.ok()) {
        image.clear();
        hasImage = false;
        // A refused file is an attempt too: the window that refuses it says "Wrong file!".
        if (attemptLog) {
            if (auto refused = attemptLog->Begin(FactsLocked())) {
                refused->End(
                    {RunResult::FailedAt(RunStage::File, kFailed), kFileRefused, 0, {}, {}});
            }
        }
        return false;
    }
    image = std::move(result.image);
    hasImage = true;
    if (device) {
        device->SetUpdateKind(static_cast<uint32_t>(result.updateKind));
        device->SetDevType(static_cast<uint32_t>(product.DevType));
    }
    return true;
}

bool DownloadRun::ReadFile(const std::string& path) {
    if (Reading()) return false;
    reader_.Stop();
    state_->MakeDevice();
    return state_->Load(path);
}

void DownloadRun::StartReadFile(const std::string& path) {
    if (Reading()) return;
    reader_.Stop();
    State& s = *state_;
    s.MakeDevice();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.reading = true;
    }
    auto state = state_;
    reader_.Start([state, path] {
        const bool ok = state->Load(path);
        std::lock_guard<std::mutex> lock(state->mutex);
        // Over before the window hears of it: its answer may start the run at once.
        state->reading = false;
        if (state->observer) state->observer->OnFileRead(ok);
    });
}

bool DownloadRun::Reading() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->reading;
}

void DownloadRun::Start() {
    State& s = *state_;
    if (Reading()) return;
    reader_.Stop();
    s.BeginAttempt();
    if (!s.hasImage || s.image.empty() || !s.device) {
        s.Fail(kWrongFile, RunResult::FailedAt(RunStage::File, kFailed));
        s.Ended();
        return;
    }
    auto state = state_;
    worker_.Start([state] { state->Work(); });
}

DownloadRun::Outcome DownloadRun::Act() {
    State& s = *state_;
    if (Result().IsDone()) {
        if (s.device && s.device->IsPortOpen()) s.device->ClosePort();
        return s.outcome = Outcome::Confirmed;
    }
    if (Result().outcome == RunOutcome::Failed) {
        // Over already: the port is let go, nothing is waited for.
        if (s.device && s.device->IsPortOpen()) s.device->ClosePort();
        return s.outcome = Outcome::Cancelled;
    }
    s.Offer(ActionCaption(), false);
    SetCancel(1);
    // Closing the port makes a device operation in progress fail at once.
    if (s.device) s.device->ClosePort();
    worker_.Stop();
    s.Wait(kAfterCancelMs);
    return s.outcome = Outcome::Cancelled;
}

DownloadRun::Outcome DownloadRun::Close() {
    State& s = *state_;
    SetCancel(1);
    if (s.device && s.device->IsPortOpen()) s.device->ClosePort();
    return s.outcome = Outcome::Cancelled;
}

void DownloadRun::SetCancel(int value) {
    // A run's cancel is never taken back: 0 leaves it as it is.
    if (value != 0) state_->cancel.Cancel();
}

bool DownloadRun::IsCancelled() const {
    return state_->cancel.IsCancelled();
}
RunResult DownloadRun::Result() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->result;
}

bool DownloadRun::Verdict() const {
    return state_->verdict.load();
}

std::string DownloadRun::StatusText() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->status;
}

std::string DownloadRun::ActionCaption() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->caption;
}

TransferStep DownloadRun::Step() const {
    return state_->step.load();
}

bool DownloadRun::ActionEnabled() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->actionEnabled;
}

void DownloadRun::SetExpectedSha256(const std::string& hex) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->expectedSha256 = hex;
}

void DownloadRun::SetAttemptLog(std::shared_ptr<AttemptLog> log) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->attemptLog = std::move(log);
}

UpdateLoadResult DownloadRun::LastLoad() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->lastLoad;
}

uint32_t DownloadRun::ImageLength() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return static_cast<uint32_t>(state_->image.size());
}

bool DownloadRun::WaitWorker(uint32_t ms) {
    return worker_.Wait(ms);
}

}  // namespace kestrix
