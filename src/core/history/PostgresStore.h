#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/history/HistoryStore.h"

struct pg_conn;

namespace kestrix::history {

// A line's shared history on a PostgreSQL server: the schema and the queries of the station's
// SQLite file, the table created on first use. The address is a libpq URL
// ("postgresql://user:password@host:port/database") or its key=value form. Its password never
// leaves this object: Where() and every message name the server without it.
//
// Connecting waits up to kConnectTimeoutS (unless the address says otherwise), so this store
// is used by a recorder's writer or by a reader, never on a run's path. Calls may come from any
// thread, one at a time per object. A connection that broke is made again on the next call.
class PostgresStore final : public HistoryStore {
  public:
    static constexpr int kSchemaVersion = 2;
    static constexpr int kConnectTimeoutS = 5;

    // Whether this Kestrix was built with PostgreSQL.
    static bool Available();
    // Reads the address without connecting; none, with the reason, when it cannot be read.
    static std::unique_ptr<PostgresStore> ForAddress(const std::string& url, StoreError* error);
    // The address as it may be shown: "postgresql://user@host:port/database", rebuilt from the
    // parts that are not secret; a fixed text when the address cannot be read at all.
    static std::string Shown(const std::string& url);

    ~PostgresStore() override;

    StoreError Put(const UpgradeRecord& record) override;
    // Several records in one transaction: all of them are kept, or none.
    StoreError PutAll(const std::vector<UpgradeRecord>& records);
    StoreError Query(const HistoryFilter& filter, std::vector<UpgradeRecord>* rows) override;
    StoreError Count(const HistoryFilter& filter, int64_t* count) override;
    std::string Where() const override { return where_; }
    // Connects (creating the schema when missing) unless already connected.
    StoreError Connect();

  private:
    PostgresStore(std::string url, std::string where, std::string password)
        : url_(std::move(url)), where_(std::move(where)), password_(std::move(password)) {}
    StoreError ConnectLocked();
    StoreError Prepare();
    StoreError SweepInterrupted();
    StoreError Failed(void* result, const char* doing);
    StoreError Unreachable();
    std::string Clean(std::string message) const;
    void Drop();

    std::string url_;
    std::string where_;
    std::string password_;
    std::mutex mutex_;
    pg_conn* conn_ = nullptr;
};

}  // namespace kestrix::history
