#pragma once

// The one schema and the one set of queries of the upgrade history, spoken by the station's
// SQLite file and a line's PostgreSQL server alike: only the placeholders and the integer type
// differ between them.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/history/HistoryStore.h"

namespace kestrix::history::sql {

enum class Dialect { Sqlite, Postgres };

// A record's columns, in the order Values and FromRow use (the station's `sent` mark is kept
// apart: a shared store has no use for it).
inline constexpr int kColumnCount = 28;
const std::string& Columns();

// One value bound to a placeholder: a number or a text.
struct Value {
    bool number = false;
    int64_t n = 0;
    std::string text;
    std::string AsText() const { return number ? std::to_string(n) : text; }
};

std::vector<Value> Values(const UpgradeRecord& record);
// A row read back, column i as text or as a number.
UpgradeRecord FromRow(const std::function<std::string(int)>& text,
                      const std::function<int64_t(int)>& number);

// The table and its indexes, created when missing.
std::string CreateSchema(Dialect dialect);
// Writes one record whole (its id new, or already there). On a shared store a record that has
// ended is never taken back to "running" by a copy that arrives late.
std::string Upsert(Dialect dialect);
// A filtered, sorted and paged read of every column, and a count; their values from
// FilterValues (and then the limit and the offset for Select).
std::string Select(Dialect dialect, const HistoryFilter& filter);
std::string CountOf(Dialect dialect, const HistoryFilter& filter);
std::vector<Value> FilterValues(const HistoryFilter& filter);
bool Paged(const HistoryFilter& filter);

// This station's rows still "running" (its two names bound: the station's setting and the name
// its rows had before one was set), and the one that closes such a row as interrupted.
std::string RunningOfStation(Dialect dialect);
std::string CloseInterrupted(Dialect dialect);

}  // namespace kestrix::history::sql
