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

// What a multi-port run tells its front end: its rows, its start offer, its messages.
class MultiPortObserver {
  public:
    virtual ~MultiPortObserver() = default;
    // Every call is made with the run's state lock held, in the order the state changes, from
    // the caller's thread, the run's threads and the port watch: a window re-posts each call to
    // its own thread, in order, and never calls back into the run from here.
    // The list: a row appended at the end, a Status cell rewritten, a row deleted (indices are
    // those of that moment).
    virtual void OnRowAdded(size_t index, const std::string& port, const std::string& file,
                            const std::string& status) = 0;
    // A pair's verdict comes with its result; a port that went takes its rows along instead.
    virtual void OnRowStatus(size_t index, const RowStatus& status) = 0;
    virtual void OnRowRemoved(size_t index) = 0;
    // What starting offers now: "Start" (every row to run) or "Try Again" (only the rows that
    // did not succeed), and whether it may be taken.
    virtual void OnStartAction(const std::string& caption, bool enabled) = 0;
    // A message the user confirms ("All items have been installed.", "Read file fail!").
    virtual void OnMessage(const std::string& text) = 0;
    // The last thread of a run has ended.
    virtual void OnRunEnded() {}
    // StartValidateFiles has ended: every image accepted (`refusedPath` empty), or the first
    // one refused.
    virtual void OnFilesValidated(bool ok, const std::string& refusedPath) {
        (void)ok;
        (void)refusedPath;
    }
};

// Many images into many handhelds: one row per pair of port and image
// (image by image, then port by port), a coordinator that loads every image, and up to eight
// workers, each taking the next pending port (smallest name first, byte-wise) and writing the
// images into it one after the other. "Try Again" reruns only the pairs that did not succeed.
//
// Workers share ownership of the run's state, so closing never frees anything under a thread
// that had to be let go after its 600 ms.
//
// Thread-safety: the setters (SetDevice to SetPortList), ValidateFile and BuildRows come from
// the owner's thread before the rows are built; StartOrRetry, StartValidateFiles, Close and the
// destructor from the owner's thread (Close and the destructor wait for the threads within
// their bounds, and ValidateFile may wait on a device, so a window calls those off its own
// thread); RemovePort from the port watch's threads, one at a time; the getters from any
// thread. Each run has its own cancel token, raised by Close and the destructor alone; its
// jobs' device objects follow it.
// Locks, in the order they are taken: a listed file's load lock (held across its read, which
// may ask the programmer its name), then the state lock (jobs, rows, ports pending, files, the
// start offer, the run's token, the observer; every observer call is made with it held, and it is
// never held across device work). The worker pool's and the active jobs' locks are each taken
// alone.
// Every thread of the program and the order locks are taken in: docs/threads.md.
class MultiPortRun {
  public:
    struct Row {
        std::string port;
        std::string file;
        std::string status;
        bool operator==(const Row&) const = default;
    };

    explicit MultiPortRun(MultiPortObserver& observer);
    // The close steps again, then the observer is detached.
    ~MultiPortRun();
    MultiPortRun(const MultiPortRun&) = delete;
    MultiPortRun& operator=(const MultiPortRun&) = delete;

    // Set before the rows are built.
    // The product, and the probe device of its protocol family; false when there is none.
    bool SetDevice(const DevTypeInfo& product, ImageKind kind = ImageKind::Application);
    // Checks one listed image (folder + name) before the rows are built; keeps nothing. For a
    // programmer product the check asks the connected handheld its name, so this waits on a
    // device: a window calls StartValidateFiles instead.
    bool ValidateFile(const std::string& fullPath);
    // ValidateFile for every path in order, up to the first refused, on a thread of the run;
    // the result comes through OnFilesValidated. The handheld is asked its name once for the
    // whole list. Close breaks it off. Ignored while a check or a run is at work.
    void StartValidateFiles(std::vector<std::string> fullPaths);
    // Whether a StartValidateFiles is still at work.
    bool Validating() const;
    // The folder of the update list, with or without its trailing separator.
    void SetFolder(const std::string& folder);
    // The list's images in list order. A name listed again is kept once: the run writes an
    // image once per handheld, and a second row would claim a write that never happened.
    void SetFileNames(std::vector<std::string> names);
    // The connected devices (DevId holds the port name), read when the rows are built and when
    // a run starts: a fixed list, or the port watch's, copied under its lock each time.
    void SetPortList(PortListSource source);
    // Where each pair's attempt is told (begun when its job starts, ended with its result).
    void SetAttemptLog(std::shared_ptr<AttemptLog> log);

    // One row "Ready" per job.
    void BuildRows();
    // Takes the start offer: every row, or after a run only those that did not succeed.
    void StartOrRetry();
    // The device on `port` has gone (from the port watch's thread): its rows go and its device
    // object is cancelled. Its pairs not yet done keep the run from being complete; when the
    // port is connected again, "Try Again" brings them back and runs them.
    void RemovePort(const std::string& port);
    // The close box: stop, cancel, wait up to 600 ms per thread. Nothing reaches the rows after.
    void Close();
    // The hooks to give the port watch while the run is open (every removed port goes to
    // RemovePort); clear them before the run is destroyed.
    PortWatch::RunHooks WatchHooks();

    // For front ends and tests.
    std::vector<Row> Rows() const;
    std::string StartCaption() const;
    bool StartEnabled() const;
    // True when every pair has ended "OK     : Update done!": a pair whose port went before
    // that counts as not done.
    bool AllJobsDone() const;
    // The pairs not done, in job order and then those whose port went, each with the last
    // status its row showed (for a port that went: when it went).
    std::vector<Row> NotDone() const;
    bool AnyThreadRunning() const;
    // Waits until no thread of the run is left (true) or `ms` passed.
    bool WaitIdle(uint32_t ms) const;
    // Threads that did not end within their bound when closing.
    size_t AbandonedThreads() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// The verdict text of a job's result code.
const char* MultiPortVerdictText(int code);

}  // namespace kestrix
