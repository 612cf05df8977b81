#include "core/history/SqliteStore.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/platform/OwnFolder.h"
#include "core/platform/ProcessInfo.h"

namespace kestrix::history {

namespace {

namespace fs = std::filesystem;

// Every column but the bookkeeping ones, in the order Bind and Read use.
constexpr const char* kColumns =
    "id, started_utc, ended_utc, station, user_name, front_end, run_kind, port, usb_id, "
    "usb_serial, product, dev_type, handheld_name, file_name, file_path, file_size, file_sha256, "
    "update_kind, outcome, step, code, verdict, bytes_written, duration_ms, kestrix_version, "
    "catalogue_version, pid, process_start";
constexpr int kColumnCount = 28;

constexpr const char* kCreate = R"sql(
CREATE TABLE IF NOT EXISTS upgrades (
  id TEXT PRIMARY KEY NOT NULL,
  started_utc INTEGER NOT NULL,
  ended_utc INTEGER NOT NULL DEFAULT 0,
  station TEXT NOT NULL DEFAULT '',
  user_name TEXT NOT NULL DEFAULT '',
  front_end TEXT NOT NULL DEFAULT '',
  run_kind TEXT NOT NULL DEFAULT '',
  port TEXT NOT NULL DEFAULT '',
  usb_id TEXT NOT NULL DEFAULT '',
  usb_serial TEXT NOT NULL DEFAULT '',
  product TEXT NOT NULL DEFAULT '',
  dev_type INTEGER NOT NULL DEFAULT 0,
  handheld_name TEXT NOT NULL DEFAULT '',
  file_name TEXT NOT NULL DEFAULT '',
  file_path TEXT NOT NULL DEFAULT '',
  file_size INTEGER NOT NULL DEFAULT 0,
  file_sha256 TEXT NOT NULL DEFAULT '',
  update_kind TEXT NOT NULL DEFAULT '',
  outcome TEXT NOT NULL DEFAULT 'running',
  step TEXT NOT NULL DEFAULT '',
  code INTEGER NOT NULL DEFAULT 0,
  verdict TEXT NOT NULL DEFAULT '',
  bytes_written INTEGER NOT NULL DEFAULT 0,
  duration_ms INTEGER NOT NULL DEFAULT 0,
  kestrix_version TEXT NOT NULL DEFAULT '',
  catalogue_version TEXT NOT NULL DEFAULT '',
  pid INTEGER NOT NULL DEFAULT 0,
  process_start INTEGER NOT NULL DEFAULT 0,
  sent INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS upgrades_started ON upgrades (started_utc);
CREATE INDEX IF NOT EXISTS upgrades_outcome ON upgrades (outcome);
CREATE INDEX IF NOT EXISTS upgrades_unsent ON upgrades (sent) WHERE sent = 0;
)sql";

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

void Bind(Statement& s, const UpgradeRecord& r) {
    int i = 1;
    s.Text(i++, r.id);
    s.Int(i++, r.startedUtcMs);
    s.Int(i++, r.endedUtcMs);
    s.Text(i++, r.station);
    s.Text(i++, r.user);
    s.Text(i++, r.frontEnd);
    s.Text(i++, r.runKind);
    s.Text(i++, r.port);
    s.Text(i++, r.usbId);
    s.Text(i++, r.usbSerial);
    s.Text(i++, r.product);
    s.Int(i++, r.devType);
    s.Text(i++, r.handheldName);
    s.Text(i++, r.fileName);
    s.Text(i++, r.filePath);
    s.Int(i++, r.fileSize);
    s.Text(i++, r.fileSha256);
    s.Text(i++, r.updateKind);
    s.Text(i++, OutcomeName(r.outcome));
    s.Text(i++, r.step);
    s.Int(i++, r.code);
    s.Text(i++, r.verdict);
    s.Int(i++, r.bytesWritten);
    s.Int(i++, r.durationMs);
    s.Text(i++, r.kestrixVersion);
    s.Text(i++, r.catalogueVersion);
    s.Int(i++, r.pid);
    s.Int(i++, static_cast<int64_t>(r.processStart));
}

UpgradeRecord Read(sqlite3_stmt* s) {
    UpgradeRecord r;
    int i = 0;
    r.id = ColumnText(s, i++);
    r.startedUtcMs = sqlite3_column_int64(s, i++);
    r.endedUtcMs = sqlite3_column_int64(s, i++);
    r.station = ColumnText(s, i++);
    r.user = ColumnText(s, i++);
    r.frontEnd = ColumnText(s, i++);
    r.runKind = ColumnText(s, i++);
    r.port = ColumnText(s, i++);
    r.usbId = ColumnText(s, i++);
    r.usbSerial = ColumnText(s, i++);
    r.product = ColumnText(s, i++);
    r.devType = static_cast<int>(sqlite3_column_int64(s, i++));
    r.handheldName = ColumnText(s, i++);
    r.fileName = ColumnText(s, i++);
    r.filePath = ColumnText(s, i++);
    r.fileSize = sqlite3_column_int64(s, i++);
    r.fileSha256 = ColumnText(s, i++);
    r.updateKind = ColumnText(s, i++);
    r.outcome = OutcomeFromName(ColumnText(s, i++)).value_or(Outcome::Failed);
    r.step = ColumnText(s, i++);
    r.code = static_cast<int>(sqlite3_column_int64(s, i++));
    r.verdict = ColumnText(s, i++);
    r.bytesWritten = sqlite3_column_int64(s, i++);
    r.durationMs = sqlite3_column_int64(s, i++);
    r.kestrixVersion = ColumnText(s, i++);
    r.catalogueVersion = ColumnText(s, i++);
    r.pid = sqlite3_column_int64(s, i++);
    r.processStart = static_cast<uint64_t>(sqlite3_column_int64(s, i++));
    return r;
}

// The WHERE clause of a filter; its values bound from 1 on by BindFilter.
std::string WhereOf(const HistoryFilter& f) {
    std::string where;
    auto add = [&where](const char* term) {
        where += where.empty() ? " WHERE " : " AND ";
        where += term;
    };
    if (f.sinceUtcMs) add("started_utc >= ?");
    if (f.untilUtcMs) add("started_utc < ?");
    if (!f.product.empty()) add("product = ?");
    if (!f.port.empty()) add("port = ?");
    if (f.outcome) add("outcome = ?");
    return where;
}

const char* SortColumn(HistoryFilter::Sort sort) {
    switch (sort) {
        case HistoryFilter::Sort::Started:
            return "started_utc";
        case HistoryFilter::Sort::Product:
            return "product";
        case HistoryFilter::Sort::Port:
            return "port";
        case HistoryFilter::Sort::Outcome:
            return "outcome";
        case HistoryFilter::Sort::Step:
            return "step";
        case HistoryFilter::Sort::File:
            return "file_name";
        case HistoryFilter::Sort::Verdict:
            return "verdict";
        case HistoryFilter::Sort::Handheld:
            return "handheld_name";
        case HistoryFilter::Sort::Duration:
            return "duration_ms";
    }
    return "started_utc";
}

int BindFilter(Statement& s, const HistoryFilter& f) {
    int i = 1;
    if (f.sinceUtcMs) s.Int(i++, *f.sinceUtcMs);
    if (f.untilUtcMs) s.Int(i++, *f.untilUtcMs);
    if (!f.product.empty()) s.Text(i++, f.product);
    if (!f.port.empty()) s.Text(i++, f.port);
    if (f.outcome) s.Text(i++, OutcomeName(*f.outcome));
    return i;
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
    // The base directory rules: a relative $XDG_DATA_HOME is to be ignored.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
        return std::string(data) + "/kestrix/history.sqlite";
    }
    const std::string home = platform::HomeFolder();
    if (home.empty()) return {};
    return home + "/.local/share/kestrix/history.sqlite";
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
    int rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr,
                          nullptr, &message);
    sqlite3_free(message);
    if (rc != SQLITE_OK) return Errored(rc, "opened");
    if (version < kSchemaVersion) {
        // Version 0 is a new file. Later versions add their steps here, each in the same
        // transaction as the version it brings.
        const std::string upgrade = std::string("BEGIN IMMEDIATE;") + kCreate +
                                    "PRAGMA user_version=" + std::to_string(kSchemaVersion) +
                                    "; COMMIT;";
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
    const int primary = rc & 0xff;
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
        std::string sql = std::string("INSERT INTO upgrades (") + kColumns + ", sent) VALUES (";
        for (int i = 0; i < kColumnCount; ++i) sql += "?,";
        sql += "0) ON CONFLICT(id) DO UPDATE SET ";
        // Every column but the id takes the new value, and the row is to be sent again.
        std::string columns = kColumns;
        size_t start = columns.find(',') + 2;
        bool first = true;
        while (start < columns.size()) {
            size_t end = columns.find(',', start);
            if (end == std::string::npos) end = columns.size();
            const std::string name = columns.substr(start, end - start);
            sql += (first ? "" : ", ") + name + " = excluded." + name;
            first = false;
            start = end + 2;
        }
        sql += ", sent = 0";
        Statement s(db_, sql);
        if (s.rc() != SQLITE_OK) return Errored(s.rc(), "written");
        Bind(s, record);
        const int rc = sqlite3_step(s.get());
        if (rc != SQLITE_DONE) return Errored(rc, "written");
        return {};
    });
}

StoreError SqliteStore::SweepInterrupted() {
    // Only this station's rows can be checked: a process elsewhere is not ours to look for.
    std::vector<std::string> ended;
    {
        Statement s(db_,
                    "SELECT id, pid, process_start FROM upgrades WHERE outcome = 'running' AND "
                    "station = ?");
        if (s.rc() != SQLITE_OK) return Errored(s.rc(), "read");
        s.Text(1, platform::HostName());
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
        Statement s(db_,
                    "UPDATE upgrades SET outcome = 'interrupted', sent = 0 WHERE id = ? AND "
                    "outcome = 'running'");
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
        const char* direction = filter.ascending ? " ASC" : " DESC";
        std::string sql = std::string("SELECT ") + kColumns + " FROM upgrades" + WhereOf(filter) +
                          " ORDER BY " + SortColumn(filter.sort) + direction + ", started_utc" +
                          direction + ", id" + direction;
        if (filter.limit > 0 || filter.offset > 0) sql += " LIMIT ? OFFSET ?";
        Statement s(db_, sql);
        if (s.rc() != SQLITE_OK) return Errored(s.rc(), "read");
        int next = BindFilter(s, filter);
        if (filter.limit > 0 || filter.offset > 0) {
            s.Int(next++, filter.limit > 0 ? filter.limit : -1);
            s.Int(next++, filter.offset);
        }
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) rows->push_back(Read(s.get()));
        if (rc != SQLITE_DONE) return Errored(rc, "read");
        return {};
    });
}

StoreError SqliteStore::Count(const HistoryFilter& filter, int64_t* count) {
    return Guarded([&]() -> StoreError {
        if (StoreError e = SweepInterrupted()) return e;
        Statement s(db_, "SELECT COUNT(*) FROM upgrades" + WhereOf(filter));
        if (s.rc() != SQLITE_OK) return Errored(s.rc(), "read");
        BindFilter(s, filter);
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
        Statement s(db_, std::string("SELECT ") + kColumns +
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
