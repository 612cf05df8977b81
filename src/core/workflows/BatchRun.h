#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/packages/DevTypeInfo.h"
#include "core/packages/UpdateKind.h"
#include "core/workflows/AttemptLog.h"
#include "core/workflows/PortJob.h"
#include "core/workflows/RunResult.h"

namespace kestrix {

// What a batch run tells its front end: its rows, its messages, its end.
class BatchObserver {
  public:
    virtual ~BatchObserver() = default;
    // The list ("Port No", "Status"): a row appended, a Status cell rewritten, a row deleted.
    // Called with the rows lock held, in the order the list changes, from the caller's thread,
    // the workers and the port watch: a window re-posts each call to its own thread, in order,
    // and never calls back into the run from here.
    virtual void OnRowAdded(size_t index, const std::string& port, const std::string& status) = 0;
    virtual void OnRowStatus(size_t index, const RowStatus& status) = 0;
    virtual void OnRowRemoved(size_t index) = 0;
    // A message the user confirms: where a device pulled before its OK verdict stopped.
    // Called on the port watch's thread; must not wait for the user.
    virtual void OnMessage(const std::string& text) = 0;
    // The last row has gone: the front end closes the run (Close, on a thread of its own).
    virtual void OnCloseRequested() = 0;
    // A connection has ended: with its verdict (Done or Failed), or cut short (Pulled before
    // its verdict, or Cancelled when the run closed first). Called with the rows lock held,
    // after the row's last change.
    virtual void OnConnectionEnded(const std::string& port, const RunResult& result) {
        (void)port;
        (void)result;
    }
};

// One image written into every handheld of the product that is connected, or gets connected,
// while the run is open, once per connection, up to eight at a time. Arrivals and removals come
// from the port watch.
//
// Workers share ownership of the run's state, so nothing is freed under a worker that had to
// be let go after its wait.
//
// Thread-safety: the setters (SetProduct to SetConnectionLimit) and LoadUpdateImage come from
// the owner's thread before Open; Open, Close and the destructor from the owner's thread (Close
// and the destructor wait for the workers within their bounds, so a window calls them off its
// own thread); AddPort and RemovePort from the port watch's threads, one at a time, or the
// owner's; the getters from any thread. The run's cancel (`closing`) is raised by Close and the
// destructor alone, and every job's device follows it.
// Locks, in the order they are taken: the rows lock (rows, status map, tally, places), then the
// observer lock (held for each observer call); the queue lock, the worker pool's and the active
// jobs' are each taken alone.
// Every thread of the program and the order locks are taken in: docs/threads.md.
class BatchRun {
  public:
    struct Row {
        std::string port;
        std::string status;
        bool operator==(const Row&) const = default;
    };
    // How the connections of the run ended so far. A connection that got a row and ended
    // without its verdict (pulled, or the run closed first) is cut short: that handheld did
    // not get its image.
    struct Tally {
        int ok = 0;
        int failed = 0;  // an NG verdict
        int cutShort = 0;
        std::vector<Row> cutShortRows;  // each with the last status it showed
        int Verdicts() const { return ok + failed; }
        bool AllOk() const { return failed == 0 && cutShort == 0; }
    };

    explicit BatchRun(BatchObserver& observer);
    // Stops the workers (cancelled, then up to 600 ms each) and detaches the observer.
    ~BatchRun();
    BatchRun(const BatchRun&) = delete;
    BatchRun& operator=(const BatchRun&) = delete;

    // Set before the image is loaded.
    void SetProduct(const DevTypeInfo& product);
    // The kind of image the run starts from (UpgradePlan); the file name may replace it.
    void SetUpdateKind(ImageKind kind);
    // Where each connection's attempt is told (begun when its job starts, ended with its
    // result); set before Open.
    void SetAttemptLog(std::shared_ptr<AttemptLog> log);
    // Loads the image; false leaves none, and the run does not open. `expectedSha256`
    // (NormalizedSha256) is a digest the user gave; empty: the one published beside the file.
    bool LoadUpdateImage(const std::string& path, const std::string& expectedSha256 = {});
    // The connected devices (DevId holds the port name), read once when the run opens.
    void SetPortList(PortListSource source);
    // At most `count` connections are taken in all (0: no limit). A handheld beyond it gets no
    // row and is never touched; one pulled before its verdict frees its place for the next
    // handheld waiting. Nothing but Close or a pulled cable stops a transfer that has begun, so
    // a front end that ends the run once `count` verdicts are in cuts none short.
    void SetConnectionLimit(int count);

    // Opens the run: every connected device of the product is queued at once.
    void Open();
    // A device of the product arrived / went (from the port watch's thread).
    void AddPort(const std::string& port);
    void RemovePort(const std::string& port);
    // Ends the run: the queue is emptied, every device cancelled, each worker given up to
    // 1500 ms.
    void Close();
    // The hooks to give the port watch while the run is open; clear them before it is
    // destroyed.
    PortWatch::RunHooks WatchHooks();

    // For front ends and tests.
    std::vector<Row> Rows() const;
    // After Close (or destruction) every connection still without a verdict is cut short.
    Tally Counts() const;
    int UpdateKind() const;
    uint32_t ImageLength() const;
    bool AnyWorkerRunning() const;
    // Waits until no worker is left (true) or `ms` passed.
    bool WaitIdle(uint32_t ms) const;
    size_t AbandonedThreads() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// The batch rows' verdict text of a job's result code.
const char* BatchVerdictText(int code);

}  // namespace kestrix
