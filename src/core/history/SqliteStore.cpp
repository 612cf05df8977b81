#include "core/history/SqliteStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "core/history/HistorySql.h"
#include "core/platform/OwnFolder.h"
#include "core/platform/ProcessInfo.h"

namespace kestrix::history {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kLongestPause{50};

// A prepared statement that finalizes itself.
class Statement {
  public:
    Statement(sqlite3* db, const std::string& sql) {
        rc_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    int rc() const { return rc_; }
    sqlite3_stmt* get() const { return stmt_; }
    void Text(int i, const std::string& v) {
        sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    void Int(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }

  private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

std::string ColumnText(sqlite3_stmt* s, int i) {
    const unsigned char* text = sqlite3_column_text(s, i);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<size_t>(sqlite3_column_bytes(s, i)))
                : std::string();
}

void Bind(Statement& s, const std::vector<sql::Value>& values, int first = 1) {
    int i = first;
    for (const sql::Value& v : values) {
        if (v.number)
            s.Int(i++, v.n);
        else
            s.Text(i++, v.text);
    }
}

UpgradeRecord Read(sqlite3_stmt* s) {
    return sql::FromRow([s](int i) { return ColumnText(s, i); },
                        [s](int i) { return static_cast<int64_t>(sqlite3_column_int64(s, i)); });
}

std::string StampForName() {
    const auto now = std::chrono::system_clock::now();
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::string stamp = IsoUtc(ms);
    for (char& c : stamp) {
        if (c == ':') c = '-';
    }
    return stamp;
}

}  // namespace

std::string SqliteStore::DefaultPath() {
    const std::string data = platform::DataHome();
    if (data.empty()) return {};
    return (fs::path(data) / "kestrix" / "history.sqlite").string();
}

std::unique_ptr<SqliteStore> SqliteStore::Open(const std::string& path, StoreError* error) {
    std::unique_ptr<SqliteStore> store(new SqliteStore(path));
    StoreError e = store->OpenFile();
    if (!e) e = store->Prepare();
    if (e && e.kind == StoreError::Kind::Corrupt) e = store->MoveAsideAndReopen();
    if (error) *error = e;
    if (e && e.kind != StoreError::Kind::Corrupt) return nullptr;
    // A damaged file moved aside still leaves a working store: the message says what happened.
    return store;
}

SqliteStore::~SqliteStore() {
    sqlite3_close_v2(db_);
}

StoreError SqliteStore::OpenFile() {
    const fs::path file(path_);
    std::string why;
    // The folder is checked to be the user's own (and made 0700); the file is created 0600
    // before SQLite opens it, never through a link: its journal files take the same mode.
    auto folder = platform::OwnFolder::Open(file.parent_path().string(),
                                            platform::OwnFolder::Rule::Private, true, &why);
    if (!folder) {
        return {StoreError::Kind::ReadOnly, "The upgrade history cannot be kept in " +
                                                file.parent_path().string() + ": " + why + "."};
    }
    std::FILE* created = folder->Append(file.filename().string(), &why);
    if (!created) {
        return {StoreError::Kind::ReadOnly,
                "The upgrade history " + path_ + " cannot be opened: " + why + "."};
    }
    std::fclose(created);
    const int rc = sqlite3_open_v2(
        path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
        nullptr);
    if (rc != SQLITE_OK) return Errored(rc, "opened");
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db_, 1);
    return {};
}

StoreError SqliteStore::Prepare() {
    int version = 0;
    {
        Statement s(db_, "PRAGMA user_version");
        if (s.rc() != SQLITE_OK) return Errored(s.rc(), "read");
        const int rc = sqlite3_step(s.get());
        if (rc != SQLITE_ROW) return Errored(rc, "read");
        version = sqlite3_column_int(s.get(), 0);
    }
    if (version > kSchemaVersion) {
        return {StoreError::Kind::Unavailable,
                "The upgrade history " + path_ +
                    " was written by a newer Kestrix; it is left as it is and nothing is "
                    "recorded."};
    }
    char* message = nullptr;
    // Turning a new file to WAL takes its lock without asking the busy handler, so two programs
    // that start the same new history at once would see it busy: the switch is tried again,
    // within the time the busy handler would have waited.
    int rc = SQLITE_BUSY;
    const auto giveUp =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, kLongestPause)) {
        rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr,
                          nullptr, &message);
        sqlite3_free(message);
        message = nullptr;
        if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= giveUp) break;
        std::this_thread::sleep_for(pause);
    }
    if (rc != SQLITE_OK) return Errored(rc, "opened");
    if (version < kSchemaVersion) {
        // Version 0 is a new file; version 2 only adds indexes, which the schema makes when
        // missing. Later versions add their steps here, each in the same transaction as the
        // version it brings.
        const std::string upgrade =
            std::string("BEGIN IMMEDIATE;") + sql::CreateSchema(sql::Dialect::Sqlite) +
            "PRAGMA user_version=" + std::to_string(kSchemaVersion) + "; COMMIT;";
        rc = sqlite3_exec(db_, upgrade.c_str(), nullptr, nullptr, &message);
        sqlite3_free(message);
        if (rc != SQLITE_OK) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            return Errored(rc, "prepared");
        }
    }
    return {};
}

StoreError SqliteStore::MoveAsideAndReopen() {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    const std::string aside = path_ + ".damaged-" + StampForName();
    std::error_code ec;
    fs::rename(path_, aside, ec);
    if (ec) {
        return {StoreError::Kind::Corrupt, "The upgrade history " + path_ +
                                               " is damaged and could not be moved aside (" +
                                               ec.message() + "); nothing is recorded."};
    }
    for (const char* journal : {"-wal", "-shm", "-journal"}) {
        fs::remove(path_ + journal, ec);
    }
    movedAside_ = true;
    StoreError e = OpenFile();
    if (!e) e = Prepare();
    if (e) return e;
    return {StoreError::Kind::Corrupt, "The upgrade history " + path_ +
                                           " was damaged: it was moved aside to " + aside +
                                           " and a new one started."};
}

StoreError SqliteStore::Errored(int rc, const char* doing) {
    int primary = rc & 0xff;
    // A write that found no room can come back as an I/O error (the shared-memory file of the
    // journal, say): the system's own error says which.
    if (primary == SQLITE_IOERR && db_ &&
        sqlite3_system_errno(db_) == static_cast<int>(std::errc::no_space_on_device)) {
        primary = SQLITE_FULL;
    }
    switch (primary) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return {StoreError::Kind::Locked,
                    "The upgrade history " + path_ + " stayed busy: an attempt was not recorded."};
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_CANTOPEN:
        case SQLITE_AUTH:
            return {StoreError::Kind::ReadOnly,
                    "The upgrade history " + path_ +
                        " cannot be written: check that its folder is yours and writable. "
                        "Upgrades go on without it."};
        case SQLITE_FULL:
            return {StoreError::Kind::Full, "The disk that holds the upgrade history " + path_ +
                                                " is full: free some space. Upgrades go on "
                                                "without it."};
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return {StoreError::Kind::Corrupt, "The upgrade history " + path_ + " is damaged."};
        default:
            break;
    }
    const char* text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    return {StoreError::Kind::Other, "The upgrade history " + path_ + " could not be " + doing +
                                         " (" + (text ? text : "unknown error") + ")."};
}

template <typename Work>
StoreError SqliteStore::Guarded(Work&& work) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_)
        return {StoreError::Kind::Unavailable, "The upgrade history " + path_ + " is closed."};
    StoreError e = work();
    // A file damaged after it was opened is moved aside once, and the work done again on the
    // new one.
    if (e.kind == StoreError::Kind::Corrupt && !movedAside_) {
        const StoreError moved = MoveAsideAndReopen();
        if (moved.kind != StoreError::Kind::Corrupt || !db_) return moved;
        const StoreError again = work();
        return again ? again : moved;
    }
    return e;
}

StoreError SqliteStore::Put(const UpgradeRecord& record) {
    return Guarded([&]() -> StoreError {
        // Never freed, as the columns it names: a writer let go at exit may still be here.
        static const std::string& upsert = *new std::string(sql::Upsert(sql::Dialect::Sqlite));
        Statement s(db_, upsert);
        if (s.rc() != SQLITE_OK) return Errored(s.rc(), "written");
        Bind(s, sql::Values(record));
        const int rc = sqlite3_step(s.get());
        if (rc != SQLITE_DONE) return Errored(rc, "written");
        return {};
    });
}

StoreError SqliteStore::SweepInterrupted() {
    // Only this station's rows can be checked: a process elsewhere is not ours to look for.
    std::vector<std::string> ended;
    {
        Statement s(db_, sql::RunningOfStation(sql::Dialect::Sqlite));
        if (s.rc() != SQLITE_OK) return Errored(s.rc(), "read");
        // The file is the station's own: rows written before a station name was set are its.
        s.Text(1, station_);
        s.Text(2, platform::HostName());
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
            const platform::ProcessStamp stamp{
                sqlite3_column_int64(s.get(), 1),
                static_cast<uint64_t>(sqlite3_column_int64(s.get(), 2))};
            if (!platform::IsProcessRunning(stamp)) ended.push_back(ColumnText(s.get(), 0));
        }
        if (rc != SQLITE_DONE) return Errored(rc, "read");
    }
    for (const std::string& id : ended) {
        Statement s(db_, sql::CloseInterrupted(sql::Dialect::Sqlite));
        if (s.rc() != SQLITE_OK) return Errored(s.rc(), "written");
        s.Text(1, id);
        const int rc = sqlite3_step(s.get());
        // A reader that may not write still reads; the row says interrupted next time.
        if (rc != SQLITE_DONE && (rc & 0xff) != SQLITE_READONLY) return Errored(rc, "written");
    }
    return {};
}

StoreError SqliteStore::Query(const HistoryFilter& filter, std::vector<UpgradeRecord>* rows) {
    return Guarded([&]() -> StoreError {
        rows->clear();
        if (StoreError e = SweepInterrupted()) return e;
        Statement s(db_, sql::Select(sql::Dialect::Sqlite, filter));
        if (s.rc() != SQLITE_OK) return Errored(s.rc(), "read");
        std::vector<sql::Value> values = sql::FilterValues(filter);
        if (sql::Paged(filter)) {
            values.push_back({true, filter.limit > 0 ? filter.limit : -1, {}});
            values.push_back({true, filter.offset, {}});
        }
        Bind(s, values);
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) rows->push_back(Read(s.get()));
        if (rc != SQLITE_DONE) return Errored(rc, "read");
        return {};
    });
}

StoreError SqliteStore::Count(const HistoryFilter& filter, int64_t* count) {
    return Guarded([&]() -> StoreError {
        if (StoreError e = SweepInterrupted()) return e;
        Statement s(db_, sql::CountOf(sql::Dialect::Sqlite, filter));
        if (s.rc() != SQLITE_OK) return Errored(s.rc(), "read");
        Bind(s, sql::FilterValues(filter));
        const int rc = sqlite3_step(s.get());
        if (rc != SQLITE_ROW) return Errored(rc, "read");
        *count = sqlite3_column_int64(s.get(), 0);
        return {};
    });
}

StoreError SqliteStore::Unsent(int64_t limit, std::vector<UpgradeRecord>* rows) {
    return Guarded([&]() -> StoreError {
        rows->clear();
        if (StoreError e = SweepInterrupted()) return e;
        Statement s(db_, "SELECT " + sql::Columns() +
                             " FROM upgrades WHERE sent = 0 ORDER BY started_utc, id LIMIT ?");
        if (s.rc() != SQLITE_OK) return Errored(s.rc(), "read");
        s.Int(1, limit);
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) rows->push_back(Read(s.get()));
        if (rc != SQLITE_DONE) return Errored(rc, "read");
        return {};
    });
}

StoreError SqliteStore::MarkSent(const std::vector<UpgradeRecord>& rows) {
    return Guarded([&]() -> StoreError {
        for (const UpgradeRecord& row : rows) {
            Statement s(db_,
                        "UPDATE upgrades SET sent = 1 WHERE id = ? AND outcome = ? AND "
                        "ended_utc = ?");
            if (s.rc() != SQLITE_OK) return Errored(s.rc(), "written");
            s.Text(1, row.id);
            s.Text(2, OutcomeName(row.outcome));
            s.Int(3, row.endedUtcMs);
            const int rc = sqlite3_step(s.get());
            if (rc != SQLITE_DONE) return Errored(rc, "written");
        }
        return {};
    });
}

}  // namespace kestrix::history
