/*
 * Builds the SQL text and the bound values that both stores use for the upgrades table, in a
 * SQLite and a PostgreSQL dialect. kColumns fixes the column order: Columns, CreateSchema and
 * Upsert walk it, while Values and FromRow list the same fields by hand in that order. A column
 * added in one of these places must therefore be added in all of them. WhereOf and FilterValues
 * test the filter's fields in the same order, so each placeholder meets its own value.
 */
#include "core/history/HistorySql.h"

#include <array>

namespace kestrix::history::sql {

namespace {

// number marks a column that CreateSchema gives an integer type and a zero default; the others are
// text.
struct Column {
    const char* name;
    bool number;
};

// The record's fields as columns, in the order of UpgradeRecord.
constexpr std::array<Column, kColumnCount> kColumns = {{
    {"id", false},
    {"started_utc", true},
    {"ended_utc", true},
    {"station", false},
    {"user_name", false},
    {"front_end", false},
    {"run_kind", false},
    {"port", false},
    {"usb_id", false},
    {"usb_serial", false},
    {"product", false},
    {"dev_type", true},
    {"handheld_name", false},
    {"file_name", false},
    {"file_path", false},
    {"file_size", true},
    {"file_sha256", false},
    {"update_kind", false},
    {"outcome", false},
    {"step", false},
    {"code", true},
    {"verdict", false},
    {"bytes_written", true},
    {"duration_ms", true},
    {"kestrix_version", false},
    {"catalogue_version", false},
    {"pid", true},
    {"process_start", true},
}};

// Hands out the placeholders of one statement in order: "?" for SQLite, "$1", "$2"... for
// PostgreSQL.
class Placeholders {
  public:
    explicit Placeholders(Dialect dialect) : dialect_(dialect) {}
    // SQLite takes an unnumbered "?" each time, while PostgreSQL numbers from 1 per instance, so
    // each statement needs its own Placeholders: three calls give $1, $2, $3.
    std::string Next() { return dialect_ == Dialect::Sqlite ? "?" : "$" + std::to_string(++n_); }

  private:
    Dialect dialect_;
    int n_ = 0;
};

// Adds one term for each filter field that is set, the first after WHERE and the rest after AND. A
// filter with since and product set gives " WHERE started_utc >= $1 AND product = $2"; an empty
// filter gives an empty string.
std::string WhereOf(const HistoryFilter& f, Placeholders& p) {
    std::string where;
    auto add = [&where, &p](const char* term) {
        where += where.empty() ? " WHERE " : " AND ";
        where += term + p.Next();
    };
    if (f.sinceUtcMs) add("started_utc >= ");
    if (f.untilUtcMs) add("started_utc < ");
    if (!f.product.empty()) add("product = ");
    if (!f.port.empty()) add("port = ");
    if (f.outcome) add("outcome = ");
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

Value Number(int64_t n) {
    return {true, n, {}};
}

Value Text(std::string text) {
    return {false, 0, std::move(text)};
}

}  // namespace

// Built once from kColumns as a comma-separated list ("id, started_utc, ...") for every statement
// that names the columns.
const std::string& Columns() {
    // Never freed: a writer let go at exit (its server silent) may still build a statement
    // after the program's statics are gone.
    static const std::string& columns = *new std::string([] {
        std::string list;
        for (const Column& c : kColumns) list += std::string(list.empty() ? "" : ", ") + c.name;
        return list;
    }());
    return columns;
}

// One value per column, in kColumns order. The outcome is stored by its name, and processStart is
// cast to a signed 64-bit number, which FromRow casts back.
std::vector<Value> Values(const UpgradeRecord& r) {
    return {Text(r.id),
            Number(r.startedUtcMs),
            Number(r.endedUtcMs),
            Text(r.station),
            Text(r.user),
            Text(r.frontEnd),
            Text(r.runKind),
            Text(r.port),
            Text(r.usbId),
            Text(r.usbSerial),
            Text(r.product),
            Number(r.devType),
            Text(r.handheldName),
            Text(r.fileName),
            Text(r.filePath),
            Number(r.fileSize),
            Text(r.fileSha256),
            Text(r.updateKind),
            Text(OutcomeName(r.outcome)),
            Text(r.step),
            Number(r.code),
            Text(r.verdict),
            Number(r.bytesWritten),
            Number(r.durationMs),
            Text(r.kestrixVersion),
            Text(r.catalogueVersion),
            Number(r.pid),
            Number(static_cast<int64_t>(r.processStart))};
}

// Reads a row whose columns come in kColumns order, by index from 0, through the caller's
// accessors. An outcome name that is not recognised reads as Failed.
UpgradeRecord FromRow(const std::function<std::string(int)>& text,
                      const std::function<int64_t(int)>& number) {
    UpgradeRecord r;
    int i = 0;
    r.id = text(i++);
    r.startedUtcMs = number(i++);
    r.endedUtcMs = number(i++);
    r.station = text(i++);
    r.user = text(i++);
    r.frontEnd = text(i++);
    r.runKind = text(i++);
    r.port = text(i++);
    r.usbId = text(i++);
    r.usbSerial = text(i++);
    r.product = text(i++);
    r.devType = static_cast<int>(number(i++));
    r.handheldName = text(i++);
    r.fileName = text(i++);
    r.filePath = text(i++);
    r.fileSize = number(i++);
    r.fileSha256 = text(i++);
    r.updateKind = text(i++);
    r.outcome = OutcomeFromName(text(i++)).value_or(Outcome::Failed);
    r.step = text(i++);
    r.code = static_cast<int>(number(i++));
    r.verdict = text(i++);
    r.bytesWritten = number(i++);
    r.durationMs = number(i++);
    r.kestrixVersion = text(i++);
    r.catalogueVersion = text(i++);
    r.pid = number(i++);
    r.processStart = static_cast<uint64_t>(number(i++));
    return r;
}

// Every column is NOT NULL. id is the text primary key, started_utc has no default, outcome
// defaults to 'running', numbers default to 0 and text to ''. PostgreSQL gets BIGINT where SQLite
// gets INTEGER.
std::string CreateSchema(Dialect dialect) {
    const bool sqlite = dialect == Dialect::Sqlite;
    std::string sql = "CREATE TABLE IF NOT EXISTS upgrades (\n";
    for (const Column& c : kColumns) {
        sql += std::string("  ") + c.name;
        if (std::string(c.name) == "id") {
            sql += " TEXT PRIMARY KEY NOT NULL,\n";
        } else if (std::string(c.name) == "started_utc") {
            sql += sqlite ? " INTEGER NOT NULL,\n" : " BIGINT NOT NULL,\n";
        } else if (std::string(c.name) == "outcome") {
            sql += " TEXT NOT NULL DEFAULT 'running',\n";
        } else if (c.number) {
            sql += sqlite ? " INTEGER NOT NULL DEFAULT 0,\n" : " BIGINT NOT NULL DEFAULT 0,\n";
        } else {
            sql += " TEXT NOT NULL DEFAULT '',\n";
        }
    }
    // The station marks what it has passed on to a line's shared store.
    if (sqlite) sql += "  sent INTEGER NOT NULL DEFAULT 0,\n";
    // Drops the last column's ",\n" so the list closes without a trailing comma.
    sql.erase(sql.size() - 2);
    sql += "\n);\n";
    // The indexes of the filters and of every sort, each ending in the time (and the id) the
    // rows come in, so that a page is read off an index, however far down, and a count never
    // visits the rows.
    sql += "CREATE INDEX IF NOT EXISTS upgrades_started ON upgrades (started_utc);\n";
    sql += "DROP INDEX IF EXISTS upgrades_outcome;\n";
    sql +=
        "CREATE INDEX IF NOT EXISTS upgrades_product_outcome ON upgrades (product, outcome, "
        "started_utc);\n";
    // One index per sort column other than Started, which upgrades_started covers. Each index ends
    // in started_utc and id, matching the ORDER BY that Select writes.
    for (auto sort :
         {HistoryFilter::Sort::Product, HistoryFilter::Sort::Port, HistoryFilter::Sort::Outcome,
          HistoryFilter::Sort::Step, HistoryFilter::Sort::File, HistoryFilter::Sort::Verdict,
          HistoryFilter::Sort::Handheld, HistoryFilter::Sort::Duration}) {
        const std::string column = SortColumn(sort);
        sql += "CREATE INDEX IF NOT EXISTS upgrades_by_" + column + " ON upgrades (" + column +
               ", started_utc, id);\n";
    }
    // A partial index of the unsent rows, only on SQLite, since only the station's file has the
    // sent column.
    if (sqlite)
        sql += "CREATE INDEX IF NOT EXISTS upgrades_unsent ON upgrades (sent) WHERE sent = 0;\n";
    return sql;
}

// Inserts every column, or, on an existing id, updates every column but id from excluded. On
// SQLite both paths set sent to 0, so a changed row is passed on again. PostgreSQL updates only a
// row still 'running', so a later copy of an ended record leaves that record as it is.
std::string Upsert(Dialect dialect) {
    const bool sqlite = dialect == Dialect::Sqlite;
    Placeholders p(dialect);
    std::string sql =
        "INSERT INTO upgrades (" + Columns() + (sqlite ? ", sent" : "") + ") VALUES (";
    for (int i = 0; i < kColumnCount; ++i) sql += (i ? ", " : "") + p.Next();
    sql += sqlite ? ", 0)" : ")";
    sql += " ON CONFLICT (id) DO UPDATE SET ";
    for (size_t i = 1; i < kColumns.size(); ++i) {
        sql +=
            std::string(i > 1 ? ", " : "") + kColumns[i].name + " = excluded." + kColumns[i].name;
    }
    // The station's copy is always its latest: it is to be sent again. The shared store takes
    // copies from several processes (two programs of one station pass the same rows on), so
    // one that has ended stays ended.
    sql += sqlite ? ", sent = 0" : " WHERE upgrades.outcome = 'running'";
    return sql;
}

// Orders by the chosen column, then by started_utc and id in the same direction, so rows with
// equal sort values still come in a fixed order.
std::string Select(Dialect dialect, const HistoryFilter& filter) {
    Placeholders p(dialect);
    const char* direction = filter.ascending ? " ASC" : " DESC";
    const std::string order = std::string(" ORDER BY ") + SortColumn(filter.sort) + direction +
                              ", started_utc" + direction + ", id" + direction;
    if (!Paged(filter))
        return "SELECT " + Columns() + " FROM upgrades" + WhereOf(filter, p) + order;
    // A page far down a sort: the ids are sorted and skipped, not whole rows, and only the
    // page's rows are read.
    std::string ids = "SELECT id FROM upgrades" + WhereOf(filter, p) + order;
    // LIMIT and OFFSET take the placeholders after the filter's, so their values are bound after
    // FilterValues' ones.
    ids += " LIMIT " + p.Next();
    ids += " OFFSET " + p.Next();
    // The outer query repeats the order, since IN keeps no order of the inner select; it takes no
    // placeholders of its own.
    return "SELECT " + Columns() + " FROM upgrades WHERE id IN (" + ids + ")" + order;
}

std::string CountOf(Dialect dialect, const HistoryFilter& filter) {
    Placeholders p(dialect);
    return "SELECT COUNT(*) FROM upgrades" + WhereOf(filter, p);
}

bool Paged(const HistoryFilter& filter) {
    return filter.limit > 0 || filter.offset > 0;
}

std::vector<Value> FilterValues(const HistoryFilter& f) {
    std::vector<Value> values;
    if (f.sinceUtcMs) values.push_back(Number(*f.sinceUtcMs));
    if (f.untilUtcMs) values.push_back(Number(*f.untilUtcMs));
    if (!f.product.empty()) values.push_back(Text(f.product));
    if (!f.port.empty()) values.push_back(Text(f.port));
    if (f.outcome) values.push_back(Text(OutcomeName(*f.outcome)));
    return values;
}

// Returns the running rows of either of two station names, bound as two parameters, with each
// row's pid and process_start.
std::string RunningOfStation(Dialect dialect) {
    Placeholders p(dialect);
    const std::string first = p.Next();
    return "SELECT id, pid, process_start FROM upgrades WHERE outcome = 'running' AND station "
           "IN (" +
           first + ", " + p.Next() + ")";
}

// Only a row still 'running' is changed, so a completed row is left as it is; on SQLite the
// changed row is also marked unsent again.
std::string CloseInterrupted(Dialect dialect) {
    Placeholders p(dialect);
    return std::string("UPDATE upgrades SET outcome = 'interrupted'") +
           (dialect == Dialect::Sqlite ? ", sent = 0" : "") + " WHERE id = " + p.Next() +
           " AND outcome = 'running'";
}

}  // namespace kestrix::history::sql
