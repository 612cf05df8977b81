// The upgrade history as another program (another Kestrix, a script, a damaged disk) left it,
// read back the way `kestrix-cli history` and the History page read it: SqliteStore::Open, then
// Query and Count under a filter and sort the input picks, each row through ExportCells and
// CsvLine as an export writes it. The first input byte picks the form:
//   even: the rest is the whole file, bytes as found on disk (a damaged one is moved aside);
//   odd:  a store of ours with rows whose every column another writer filled with a value of
//         any type (integer, real, text, blob, null) taken from the rest.
#include <fuzzer/FuzzedDataProvider.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/history/SqliteStore.h"
#include "core/history/UpgradeRecord.h"
#include "support/FakeRoot.h"

namespace {

using namespace kestrix;
using namespace kestrix::history;

void Check(bool condition) {
    if (!condition) std::abort();
}

// Rows written into the file behind the store's back, as another program would.
void WriteForeignRows(const std::string& path, FuzzedDataProvider& in) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return;
    }
    std::vector<std::string> columns;
    sqlite3_stmt* info = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA table_info(upgrades)", -1, &info, nullptr) == SQLITE_OK)
        while (sqlite3_step(info) == SQLITE_ROW)
            columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(info, 1)));
    sqlite3_finalize(info);
    if (columns.empty()) {
        sqlite3_close(db);
        return;
    }
    std::string sql = "INSERT OR REPLACE INTO upgrades (";
    std::string values;
    for (size_t i = 0; i < columns.size(); ++i) {
        sql += (i ? "," : "") + columns[i];
        values += i ? ",?" : "?";
    }
    sql += ") VALUES (" + values + ")";
    const int rows = in.ConsumeIntegralInRange(1, 4);
    for (int row = 0; row < rows && in.remaining_bytes() > 0; ++row) {
        sqlite3_stmt* insert = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr) != SQLITE_OK) break;
        for (int i = 1; i <= static_cast<int>(columns.size()); ++i) {
            switch (in.ConsumeIntegralInRange(0, 4)) {
                case 0:
                    sqlite3_bind_int64(insert, i, in.ConsumeIntegral<int64_t>());
                    break;
                case 1:
                    sqlite3_bind_double(insert, i, in.ConsumeFloatingPoint<double>());
                    break;
                case 2: {
                    const std::string text = in.ConsumeRandomLengthString(80);
                    sqlite3_bind_text(insert, i, text.data(), static_cast<int>(text.size()),
                                      SQLITE_TRANSIENT);
                    break;
                }
                case 3: {
                    const std::string blob = in.ConsumeRandomLengthString(40);
                    sqlite3_bind_blob(insert, i, blob.data(), static_cast<int>(blob.size()),
                                      SQLITE_TRANSIENT);
                    break;
                }
                default:
                    sqlite3_bind_null(insert, i);
                    break;
            }
        }
        sqlite3_step(insert);
        sqlite3_finalize(insert);
    }
    sqlite3_close(db);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const fuzz::FakeRoot root;
    root.Clear();
    const std::string path = (root.path() / "history" / "history.sqlite").string();
    FuzzedDataProvider in(data + 1, size - 1);
    StoreError error;
    if ((data[0] & 1) == 0) {
        root.Write("history/history.sqlite",
                   std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    } else {
        if (!SqliteStore::Open(path, &error)) return 0;
        WriteForeignRows(path, in);
    }

    std::unique_ptr<SqliteStore> store = SqliteStore::Open(path, &error);
    if (!store) {
        Check(static_cast<bool>(error));
        return 0;
    }
    HistoryFilter filter;
    filter.sort = static_cast<HistoryFilter::Sort>(in.ConsumeIntegralInRange(0, 8));
    filter.ascending = in.ConsumeBool();
    if (in.ConsumeBool()) filter.outcome = static_cast<Outcome>(in.ConsumeIntegralInRange(0, 5));
    if (in.ConsumeBool()) filter.product = in.ConsumeRandomLengthString(8);
    filter.limit = in.ConsumeIntegralInRange<int64_t>(0, 50);
    std::vector<UpgradeRecord> rows;
    if (!store->Query(filter, &rows)) {
        const size_t columns = ExportColumns().size();
        for (const UpgradeRecord& r : rows) {
            Check(OutcomeName(r.outcome) != nullptr);
            const std::vector<std::string> cells = ExportCells(r);
            Check(cells.size() == columns);
            Check(!CsvLine(cells).empty() || columns == 0);
        }
    }
    int64_t count = 0;
    if (!store->Count(filter, &count)) Check(count >= 0);
    return 0;
}
