#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/history/UpgradeRecord.h"

namespace kestrix::history {

// What a reader asks for: every field optional; rows come newest first unless sorted otherwise.
struct HistoryFilter {
    enum class Sort { Started, Product, Port, Outcome, Step, File, Verdict, Handheld, Duration };
    Sort sort = Sort::Started;
    bool ascending = false;
    std::optional<int64_t> sinceUtcMs;  // started at or after
    std::optional<int64_t> untilUtcMs;  // started before
    std::string product;                // exact product code
    std::string port;                   // exact port name
    std::optional<Outcome> outcome;
    int64_t limit = 0;   // 0: no limit
    int64_t offset = 0;  // rows skipped (paging)
};

// Why a store could not do what it was asked, as one sentence a user can act on.
struct StoreError {
    enum class Kind { None, Locked, ReadOnly, Full, Corrupt, Unavailable, Other };
    Kind kind = Kind::None;
    std::string message;
    explicit operator bool() const { return kind != Kind::None; }
};

// Where the records are kept. Calls may come from any thread, one at a time per object.
class HistoryStore {
  public:
    virtual ~HistoryStore() = default;
    // Writes a record as it stands (a new one, or one already there with the same id).
    virtual StoreError Put(const UpgradeRecord& record) = 0;
    // Rows left "running" by a process of this station that no longer runs are read as
    // interrupted.
    virtual StoreError Query(const HistoryFilter& filter, std::vector<UpgradeRecord>* rows) = 0;
    virtual StoreError Count(const HistoryFilter& filter, int64_t* count) = 0;
    // The store's location as the user would name it (a path, or a server without password).
    virtual std::string Where() const = 0;
    // A store that passes its rows on to another (a line's shared server) sends what it still
    // holds; `pending` tells whether some stayed behind (the other did not answer). Slow when
    // the other is: called by a recorder's passer, never on a run's path, and may run while
    // Put runs on another thread.
    virtual StoreError Forward(bool* pending) {
        *pending = false;
        return {};
    }
};

}  // namespace kestrix::history
