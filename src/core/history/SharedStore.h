#pragma once

#include <memory>
#include <string>

#include "core/history/PostgresStore.h"
#include "core/history/SqliteStore.h"

namespace kestrix::history {

// A station of a line: every record goes to the station's own SQLite file first, which is the
// queue in front of the line's PostgreSQL store; Forward passes on what that has not had yet
// (oldest first, in batches, each row marked sent once the server has kept it). A server that
// does not answer costs nothing: the rows wait in the file, this run's or a later one's, and
// are sent when it answers. A row sent twice (a mark lost, two programs of the station passing
// the same rows on) lands on the same id: nothing is doubled.
//
// Reading asks the server, after passing on what is still queued. Put and Forward may run at
// once: the file and the server each take one call at a time.
class SharedStore final : public HistoryStore {
  public:
    static constexpr int64_t kBatch = 500;

    // Opens the station's file (as SqliteStore::Open, with its messages) and reads the
    // server's address; connects on first use. None when either cannot be had.
    static std::unique_ptr<SharedStore> Open(const std::string& localPath, const std::string& url,
                                             StoreError* error);

    StoreError Put(const UpgradeRecord& record) override { return local_->Put(record); }
    StoreError Query(const HistoryFilter& filter, std::vector<UpgradeRecord>* rows) override;
    StoreError Count(const HistoryFilter& filter, int64_t* count) override;
    std::string Where() const override { return server_->Where(); }
    StoreError Forward(bool* pending) override;

    SqliteStore& local() { return *local_; }

  private:
    SharedStore(std::unique_ptr<SqliteStore> local, std::unique_ptr<PostgresStore> server)
        : local_(std::move(local)), server_(std::move(server)) {}
    std::unique_ptr<SqliteStore> local_;
    std::unique_ptr<PostgresStore> server_;
};

}  // namespace kestrix::history
