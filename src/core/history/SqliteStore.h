#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/history/HistoryStore.h"

struct sqlite3;

namespace kestrix::history {

// The history in an SQLite file of the user's own (0600 in a 0700 folder, never reached through
// a link). WAL mode and a busy time-out let several workers and a second program write at once.
// The schema carries its version and is brought up to date when opened. A file that turns out
// damaged is moved aside (to "<name>.damaged-<time>") and a new one started, once per object;
// the message says so.
class SqliteStore final : public HistoryStore {
  public:
    static constexpr int kSchemaVersion = 2;
    static constexpr int kBusyTimeoutMs = 5000;

    // Opens (creating) the file; none with the reason in `error`.
    static std::unique_ptr<SqliteStore> Open(const std::string& path, StoreError* error);
    // kestrix/history.sqlite in the user's data folder (platform::DataHome(): $XDG_DATA_HOME,
    // else ~/.local/share; %LOCALAPPDATA% on Windows); empty when there is none.
    static std::string DefaultPath();

    ~SqliteStore() override;

    StoreError Put(const UpgradeRecord& record) override;
    StoreError Query(const HistoryFilter& filter, std::vector<UpgradeRecord>* rows) override;
    StoreError Count(const HistoryFilter& filter, int64_t* count) override;
    std::string Where() const override { return path_; }

    // Rows not yet handed to a shared store, oldest first, and marking them handed over (a row
    // changed since it was read stays to be sent).
    StoreError Unsent(int64_t limit, std::vector<UpgradeRecord>* rows);
    StoreError MarkSent(const std::vector<UpgradeRecord>& rows);

  private:
    explicit SqliteStore(std::string path) : path_(std::move(path)), station_(StationName()) {}
    StoreError OpenFile();
    StoreError Prepare();
    StoreError MoveAsideAndReopen();
    StoreError Errored(int rc, const char* doing);
    StoreError SweepInterrupted();
    template <typename Work>
    StoreError Guarded(Work&& work);

    std::string path_;
    const std::string station_;  // this station's name, as its rows carry it
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    bool movedAside_ = false;
};

}  // namespace kestrix::history
