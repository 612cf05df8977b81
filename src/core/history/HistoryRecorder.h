#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/history/HistoryStore.h"
#include "core/workflows/BoundedThread.h"

namespace kestrix::history {

// The settings that choose the history: "history" ("off" turns it off) and "history.url"
// (a shared store's address) in kestrix.conf, the variables winning.
inline constexpr const char* kSettingsFile = "kestrix.conf";
inline constexpr const char* kEnabledKey = "history";
inline constexpr const char* kEnabledEnv = "KESTRIX_HISTORY";
inline constexpr const char* kUrlKey = "history.url";
inline constexpr const char* kUrlEnv = "KESTRIX_HISTORY_URL";

// Whether the settings turn the history off.
bool HistoryTurnedOff();
// The shared store's address the settings give; empty when none.
std::string HistoryUrl();
// The store the settings choose, for reading: the line's shared store when an address is set
// (connected on first use), else the station's SQLite file. None with the reason in `error`;
// a store with a message in `error` works all the same (a damaged file moved aside).
std::unique_ptr<HistoryStore> OpenConfiguredStore(StoreError* error);

// Writes records off the runs' timing path: Record only queues, one writer thread of the
// recorder's own puts them in the store in order. A store that passes its rows on (a line's
// shared server) is asked to by a second thread, the passer, after records were written, and
// again every kRetryMs while some stay behind: a slow server never holds the writer. A store that
// fails (busy past its time-out, read-only, full, damaged) costs the record, never the upgrade;
// each kind of trouble is told once through the problem sink, from the writer's thread.
//
// Thread-safety: any thread may call Record and Flush. The destructor writes what is queued
// for up to kDrainMs, then lets the writer go (it owns a share of the queue and the store),
// and then has the passer pass it on for up to kDrainMs more. The store's Put and Forward may
// run at once (the writer's and the passer's).
// Every thread of the program and the order locks are taken in: docs/threads.md.
class HistoryRecorder {
  public:
    using ProblemSink = std::function<void(const std::string& message)>;
    static constexpr uint32_t kDrainMs = 3000;
    static constexpr uint32_t kRetryMs = 10000;

    using Opener = std::function<std::unique_ptr<HistoryStore>(StoreError* error)>;

    // `store` null: nothing is recorded.
    HistoryRecorder(std::unique_ptr<HistoryStore> store, ProblemSink problems);
    // The store `opener` gives, opened on the writer's thread; `where` names it meanwhile. One
    // that cannot be opened is told once, and what is recorded is let go.
    HistoryRecorder(std::string where, Opener opener, ProblemSink problems);
    ~HistoryRecorder();
    HistoryRecorder(const HistoryRecorder&) = delete;
    HistoryRecorder& operator=(const HistoryRecorder&) = delete;

    // The store the settings choose (the user's SQLite file unless turned off, in front of the
    // line's shared store when an address is set): a store that cannot be opened is told
    // through `problems`, and nothing is kept.
    static std::shared_ptr<HistoryRecorder> FromSettings(ProblemSink problems);

    // Called on the writer's thread after each record of an ended attempt was written.
    void SetOnWritten(std::function<void()> written);

    bool Enabled() const;
    std::string Where() const;
    // The station's name the records carry (StationName, read when the recorder was made).
    std::string Station() const;
    void Record(const UpgradeRecord& record);
    // Waits up to `ms` until everything queued so far has been written (or failed) and, with a
    // store that passes its rows on, one attempt to pass them on was made after that.
    bool Flush(uint32_t ms);

    struct State;

  private:
    std::shared_ptr<State> state_;
    BoundedThread writer_;
    BoundedThread passer_;
};

// One upgrade attempt's record: written "running" when made, completed by Finish. One that is
// never finished (its run abandoned) is closed as interrupted.
class HistoryAttempt {
  public:
    // Fills in the id, the start, the station, the user and this process; `base` carries the
    // rest that is known when the attempt starts. A null recorder records nothing.
    HistoryAttempt(std::shared_ptr<HistoryRecorder> recorder, UpgradeRecord base);
    ~HistoryAttempt();
    HistoryAttempt(const HistoryAttempt&) = delete;
    HistoryAttempt& operator=(const HistoryAttempt&) = delete;

    // Fields learnt while running (the port, the handheld's name) before Finish.
    UpgradeRecord& record() { return record_; }
    // Writes the record again with where the attempt runs, once that is known.
    void Update(const std::string& port, const std::string& handheldName);
    // Where the run stands: the running row is written again at each new step and, while the
    // blocks go out, at each further tenth of the image, so that a row its program never
    // completes (killed) still tells where it stopped. Other calls cost nothing.
    void Progress(const std::string& step, int64_t bytesWritten, int64_t imageSize);
    // Completes the record from the run's typed result; once.
    void Finish(const RunResult& result, const std::string& verdict, int64_t bytesWritten);
    bool Finished() const { return finished_; }

  private:
    std::shared_ptr<HistoryRecorder> recorder_;
    void Write();

    UpgradeRecord record_;
    int64_t shownTenth_ = -1;  // the tenth of the image the running row last told
    bool finished_ = false;
};

}  // namespace kestrix::history
