#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/packages/DevTypeInfo.h"
#include "core/packages/UpdateFile.h"
#include "core/packages/UpdateKind.h"
#include "core/workflows/AttemptLog.h"
#include "core/workflows/BoundedThread.h"
#include "core/workflows/RunResult.h"

namespace kestrix {

class CTraceLog;

// What a single-device upgrade tells its front end as it goes. Called from the run's worker
// thread as well as from the caller's: a window re-posts each call to its own thread (never
// blocking on it).
class DownloadObserver {
  public:
    virtual ~DownloadObserver() = default;
    // The status line and its colour (blue while the verdict is true, red when false).
    virtual void OnStatus(const std::string& text, bool verdict) = 0;
    // The progress bar: range 0..blocks at position 0, then one step per block written.
    virtual void OnProgressRange(uint32_t blocks) = 0;
    virtual void OnProgressStep() = 0;
    // The one action the run offers the user: "Cancel" while it works, "ok" once it has ended
    // (done or failed), and whether it may be taken now.
    virtual void OnAction(const std::string& caption, bool enabled) = 0;
    // How the run ended, with the status text shown then; told once, after the verdict's
    // OnStatus and before the OnAction that offers "ok". A front end decides from `result`,
    // never from the text.
    virtual void OnResult(const RunResult& result, const std::string& status) {
        (void)result;
        (void)status;
    }
    // A step that talks to the handheld begins. From TransferStep::Erase on, a run stopped
    // before its end leaves the handheld without working firmware.
    virtual void OnStep(TransferStep step) { (void)step; }
    // An exchange is tried again, as it happens (RetryText words it).
    virtual void OnRetry(const RetryNote& note) { (void)note; }
    // Nothing more will happen on the device side until the run is closed.
    virtual void OnRunEnded() {}
    // StartReadFile has ended: whether the file was loaded (false: the run goes no further, and
    // the front end says "Wrong file!").
    virtual void OnFileRead(bool ok) { (void)ok; }
};

// The upgrade of one handheld: load and check the
// file, find the handheld, then one worker erases, writes block by block, verifies and ends
// the upgrade, reporting through the observer. The worker shares ownership of the image and the
// device object, so closing never frees anything under it.
//
// Thread-safety: every call comes from the owner's thread, one at a time (a window's, or the
// thread it hands Act to: that call waits for the worker within its bound), except
// SetCancel, IsCancelled, DetachObserver and the getters, which any thread may call. The run owns
// one cancel token (SetCancel, Act and Close raise it; nothing lowers it); its device
// object reads it. Its one lock guards the observer, the texts and the image, and is taken alone.
// Every thread of the program and the order locks are taken in: docs/threads.md.
class DownloadRun {
  public:
    enum class Outcome { Running, Confirmed, Cancelled };

    explicit DownloadRun(DownloadObserver& observer);
    // Stops a running worker (up to 600 ms, then it is let go) and detaches the observer.
    ~DownloadRun();
    DownloadRun(const DownloadRun&) = delete;
    DownloadRun& operator=(const DownloadRun&) = delete;

    // Set before ReadFile.
    void SetProduct(const DevTypeInfo& product);
    // The kind of image the run starts from (UpgradePlan); the file name may refine it.
    void SetFileKind(ImageKind kind);
    void SetTraceLog(CTraceLog* trace);
    // The file's SHA-256 as the user gave it (NormalizedSha256): the load refuses another.
    // Without it, a checksum published beside the file is checked.
    void SetExpectedSha256(const std::string& hex);
    // Where Start tells of the attempt and the run's end completes it; none: not told.
    void SetAttemptLog(std::shared_ptr<AttemptLog> log);

    // Loads and checks the update file, and makes the device object. For a programmer product
    // the check asks the connected handheld its name, so this waits on a device: a window calls
    // StartReadFile instead.
    bool ReadFile(const std::string& path);
    // ReadFile on a thread of the run; the result comes through OnFileRead. Cancel and Close
    // break off the name query; Start before OnFileRead does nothing.
    void StartReadFile(const std::string& path);
    // Whether a StartReadFile is still at work.
    bool Reading() const;

    // Begins the run: "Wrong file." without an image, otherwise the handheld is looked for and
    // the transfer starts (on the worker: the caller's thread never waits on a device).
    void Start();
    // Takes the offered action: after "Update done!" (offered as "ok") the run closes as
    // confirmed; after a failure (also "ok") it closes as cancelled with nothing left to stop;
    // otherwise it is cancelled.
    Outcome Act();
    // The user leaves the run: cancel and close.
    Outcome Close();

    // The observer hears nothing more once this returns; never waits on a device. For a window
    // that goes while the thread it handed Act to is still at work.
    void DetachObserver();

    // Non-zero cancels the run (for good); 0 changes nothing.
    void SetCancel(int value);
    bool IsCancelled() const;

    // For tests and front ends.
    // Running until the worker (or Start without an image) has given the run its end.
    RunResult Result() const;
    bool Verdict() const;
    std::string StatusText() const;
    std::string ActionCaption() const;
    bool ActionEnabled() const;
    // The step running (TransferStep::Done before the transfer began and after it ended).
    TransferStep Step() const;
    uint32_t ImageLength() const;
    // The last load's outcome without its image: the error, a checksum's cause and the file's
    // SHA-256 (shown beside the file).
    UpdateLoadResult LastLoad() const;
    // Waits until the worker has ended (true) or `ms` passed.
    bool WaitWorker(uint32_t ms);

    struct State;

  private:
    std::shared_ptr<State> state_;
    BoundedThread worker_;
    BoundedThread reader_;
};

}  // namespace kestrix
