#include "core/history/PostgresStore.h"

#ifdef KESTRIX_HAVE_LIBPQ

#include <libpq-fe.h>

#include <cstdlib>
#include <optional>

#include "core/history/HistorySql.h"
#include "core/platform/EscapedText.h"
#include "core/platform/ProcessInfo.h"

namespace kestrix::history {

namespace {

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Taken for the length of the transaction that creates the schema, so that two stations that
// start at once on a new database do not both create it.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7430150623)";

// Parameters as libpq takes them: texts, a null one for "no limit".
ResultPtr Exec(PGconn* conn, const std::string& text,
               const std::vector<std::optional<std::string>>& params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    return ResultPtr(PQexecParams(conn, text.c_str(), static_cast<int>(values.size()), nullptr,
                                  values.data(), nullptr, nullptr, 0),
                     &PQclear);
}

std::vector<std::optional<std::string>> Texts(const std::vector<sql::Value>& values) {
    std::vector<std::optional<std::string>> texts;
    texts.reserve(values.size());
    for (const auto& v : values) texts.emplace_back(v.AsText());
    return texts;
}

bool Ok(const ResultPtr& r) {
    const ExecStatusType status = PQresultStatus(r.get());
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// The options of an address, or none when it cannot be read (libpq's reason is not kept: it
// may quote the text, password and all).
std::optional<std::vector<std::pair<std::string, std::string>>> Parse(const std::string& url) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
    if (error) PQfreemem(error);
    if (!options) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> set;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (o->val && *o->val) set.emplace_back(o->keyword, o->val);
    }
    PQconninfoFree(options);
    return set;
}

std::string Option(const std::vector<std::pair<std::string, std::string>>& set,
                   const char* keyword) {
    for (const auto& [key, value] : set) {
        if (key == keyword) return value;
    }
    return {};
}

constexpr const char* kUnreadable =
    "(an address of the shared upgrade history that cannot be read)";

}  // namespace

bool PostgresStore::Available() {
    return true;
}

std::string PostgresStore::Shown(const std::string& url) {
    const auto set = Parse(url);
    if (!set) return kUnreadable;
    std::string host = Option(*set, "host");
    if (host.empty()) host = Option(*set, "hostaddr");
    const std::string user = Option(*set, "user");
    const std::string port = Option(*set, "port");
    const std::string shown = "postgresql://" + (user.empty() ? "" : user + "@") + host +
                              (port.empty() ? "" : ":" + port) + "/" + Option(*set, "dbname");
    return platform::EscapeControlBytes(shown);
}

std::unique_ptr<PostgresStore> PostgresStore::ForAddress(const std::string& url,
                                                         StoreError* error) {
    const auto set = Parse(url);
    if (!set) {
        if (error) {
            *error = {StoreError::Kind::Unavailable,
                      "The address of the shared upgrade history (history.url or "
                      "KESTRIX_HISTORY_URL) cannot be read: give "
                      "postgresql://user@host:port/database."};
        }
        return nullptr;
    }
    if (error) *error = {};
    return std::unique_ptr<PostgresStore>(
        new PostgresStore(url, Shown(url), Option(*set, "password")));
}

PostgresStore::~PostgresStore() {
    Drop();
}

void PostgresStore::Drop() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
}

std::string PostgresStore::Clean(std::string message) const {
    // libpq's own words: the first line, without control bytes, and never the password (a
    // server may quote what it was given).
    if (const size_t end = message.find('\n'); end != std::string::npos) message.resize(end);
    if (!password_.empty()) {
        for (size_t at = message.find(password_); at != std::string::npos;
             at = message.find(password_, at + 3)) {
            message.replace(at, password_.size(), "***");
        }
    }
    return platform::EscapeControlBytes(message);
}

StoreError PostgresStore::Unreachable() {
    const std::string why = conn_ ? Clean(PQerrorMessage(conn_)) : std::string("no memory");
    return {StoreError::Kind::Unavailable,
            "The shared upgrade history " + where_ + " cannot be reached (" + why + ")."};
}

StoreError PostgresStore::Connect() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ConnectLocked();
}

StoreError PostgresStore::ConnectLocked() {
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) return {};
    Drop();
    // Keywords before the address are defaults that the address may override. A server that
    // went away without a word (a cable pulled) must not hold the writer for good: the link is
    // given up after some seconds of silence, and the rows wait in the station's file.
    const std::string timeout = std::to_string(kConnectTimeoutS);
    const char* keys[] = {
        "connect_timeout",  "application_name", "keepalives_idle", "keepalives_interval",
        "keepalives_count", "tcp_user_timeout", "dbname",          nullptr};
    const char* values[] = {timeout.c_str(), "kestrix",    "10",   "5", "3",
                            "20000",         url_.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
        StoreError e = Unreachable();
        Drop();
        return e;
    }
    // The server's notices ("already exists, skipping") would otherwise go to stderr: the
    // core never prints.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    StoreError e = Prepare();
    if (e) Drop();
    return e;
}

StoreError PostgresStore::Prepare() {
    const std::string create = std::string("BEGIN; ") + kSchemaLock +
                               "; CREATE TABLE IF NOT EXISTS history_schema (version INTEGER NOT "
                               "NULL); " +
                               sql::CreateSchema(sql::Dialect::Postgres) +
                               "INSERT INTO history_schema (version) SELECT " +
                               std::to_string(kSchemaVersion) +
                               " WHERE NOT EXISTS (SELECT 1 FROM history_schema); "
                               "UPDATE history_schema SET version = " +
                               std::to_string(kSchemaVersion) + " WHERE version < " +
                               std::to_string(kSchemaVersion) + "; COMMIT;";
    ResultPtr created(PQexec(conn_, create.c_str()), &PQclear);
    if (!Ok(created)) {
        StoreError e = Failed(created.get(), "prepared");
        ResultPtr(PQexec(conn_, "ROLLBACK"), &PQclear);
        return e;
    }
    ResultPtr version(PQexec(conn_, "SELECT MAX(version) FROM history_schema"), &PQclear);
    if (!Ok(version) || PQntuples(version.get()) != 1) return Failed(version.get(), "read");
    if (std::atoi(PQgetvalue(version.get(), 0, 0)) > kSchemaVersion) {
        return {StoreError::Kind::Unavailable,
                "The shared upgrade history " + where_ +
                    " was written by a newer Kestrix; it is left as it is and nothing is "
                    "recorded there."};
    }
    return {};
}

StoreError PostgresStore::Failed(void* result, const char* doing) {
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
        StoreError e = Unreachable();
        Drop();
        return e;
    }
    auto* r = static_cast<PGresult*>(result);
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    const std::string code = state ? state : "";
    const std::string why = Clean(r ? PQresultErrorMessage(r) : PQerrorMessage(conn_));
    if (code == "53100") {
        return {StoreError::Kind::Full,
                "The disk that holds the shared upgrade history " + where_ + " is full."};
    }
    if (code == "25006" || code == "42501") {
        return {StoreError::Kind::ReadOnly,
                "The shared upgrade history " + where_ + " cannot be written (" + why + ")."};
    }
    if (code == "40001" || code == "40P01" || code == "55P03") {
        return {StoreError::Kind::Locked, "The shared upgrade history " + where_ +
                                              " stayed busy: an attempt was not recorded."};
    }
    if (code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03") {
        StoreError e = Unreachable();
        Drop();
        return e;
    }
    return {StoreError::Kind::Other,
            "The shared upgrade history " + where_ + " could not be " + doing + " (" + why + ")."};
}

StoreError PostgresStore::Put(const UpgradeRecord& record) {
    return PutAll({record});
}

StoreError PostgresStore::PutAll(const std::vector<UpgradeRecord>& records) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (StoreError e = ConnectLocked()) return e;
    // Never freed: the passer let go at exit (its server silent) may still send a row.
    static const std::string& upsert = *new std::string(sql::Upsert(sql::Dialect::Postgres));
    ResultPtr begin(PQexec(conn_, "BEGIN"), &PQclear);
    if (!Ok(begin)) return Failed(begin.get(), "written");
    for (const UpgradeRecord& record : records) {
        ResultPtr r = Exec(conn_, upsert, Texts(sql::Values(record)));
        if (!Ok(r)) {
            StoreError e = Failed(r.get(), "written");
            if (conn_) ResultPtr(PQexec(conn_, "ROLLBACK"), &PQclear);
            return e;
        }
    }
    ResultPtr commit(PQexec(conn_, "COMMIT"), &PQclear);
    if (!Ok(commit)) return Failed(commit.get(), "written");
    return {};
}

StoreError PostgresStore::SweepInterrupted() {
    // As on the station's file: only this station's processes can be looked for.
    // On a line's server a host name may be another PC's as well: the station's name alone.
    const std::string station = StationName();
    ResultPtr running =
        Exec(conn_, sql::RunningOfStation(sql::Dialect::Postgres), {station, station});
    if (!Ok(running)) return Failed(running.get(), "read");
    for (int row = 0; row < PQntuples(running.get()); ++row) {
        const platform::ProcessStamp stamp{
            std::strtoll(PQgetvalue(running.get(), row, 1), nullptr, 10),
            std::strtoull(PQgetvalue(running.get(), row, 2), nullptr, 10)};
        if (platform::IsProcessRunning(stamp)) continue;
        ResultPtr closed = Exec(conn_, sql::CloseInterrupted(sql::Dialect::Postgres),
                                {std::string(PQgetvalue(running.get(), row, 0))});
        if (!Ok(closed)) return Failed(closed.get(), "written");
    }
    return {};
}

StoreError PostgresStore::Query(const HistoryFilter& filter, std::vector<UpgradeRecord>* rows) {
    std::lock_guard<std::mutex> lock(mutex_);
    rows->clear();
    if (StoreError e = ConnectLocked()) return e;
    if (StoreError e = SweepInterrupted()) return e;
    auto params = Texts(sql::FilterValues(filter));
    if (sql::Paged(filter)) {
        // A null limit is none at all.
        params.push_back(filter.limit > 0 ? std::optional(std::to_string(filter.limit))
                                          : std::nullopt);
        params.emplace_back(std::to_string(filter.offset));
    }
    ResultPtr r = Exec(conn_, sql::Select(sql::Dialect::Postgres, filter), params);
    if (!Ok(r)) return Failed(r.get(), "read");
    PGresult* result = r.get();
    const int n = PQntuples(result);
    rows->reserve(static_cast<size_t>(n));
    for (int row = 0; row < n; ++row) {
        rows->push_back(sql::FromRow(
            [result, row](int i) {
                return std::string(PQgetvalue(result, row, i),
                                   static_cast<size_t>(PQgetlength(result, row, i)));
            },
            [result, row](int i) {
                return static_cast<int64_t>(std::strtoll(PQgetvalue(result, row, i), nullptr, 10));
            }));
    }
    return {};
}

StoreError PostgresStore::Count(const HistoryFilter& filter, int64_t* count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (StoreError e = ConnectLocked()) return e;
    if (StoreError e = SweepInterrupted()) return e;
    ResultPtr r =
        Exec(conn_, sql::CountOf(sql::Dialect::Postgres, filter), Texts(sql::FilterValues(filter)));
    if (!Ok(r) || PQntuples(r.get()) != 1) return Failed(r.get(), "read");
    *count = std::strtoll(PQgetvalue(r.get(), 0, 0), nullptr, 10);
    return {};
}

}  // namespace kestrix::history

#else  // built without libpq: the setting is refused with its reason

namespace kestrix::history {

bool PostgresStore::Available() {
    return false;
}

std::string PostgresStore::Shown(const std::string&) {
    return "(a PostgreSQL server)";
}

std::unique_ptr<PostgresStore> PostgresStore::ForAddress(const std::string&, StoreError* error) {
    if (error) {
        *error = {StoreError::Kind::Unavailable,
                  "This Kestrix was built without PostgreSQL: the shared upgrade history "
                  "(history.url or KESTRIX_HISTORY_URL) cannot be used."};
    }
    return nullptr;
}

PostgresStore::~PostgresStore() = default;

StoreError PostgresStore::Put(const UpgradeRecord&) {
    return {StoreError::Kind::Unavailable, {}};
}

StoreError PostgresStore::PutAll(const std::vector<UpgradeRecord>&) {
    return {StoreError::Kind::Unavailable, {}};
}

StoreError PostgresStore::Query(const HistoryFilter&, std::vector<UpgradeRecord>*) {
    return {StoreError::Kind::Unavailable, {}};
}

StoreError PostgresStore::Count(const HistoryFilter&, int64_t*) {
    return {StoreError::Kind::Unavailable, {}};
}

StoreError PostgresStore::Connect() {
    return {StoreError::Kind::Unavailable, {}};
}

}  // namespace kestrix::history

#endif
