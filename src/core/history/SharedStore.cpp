#include "core/history/SharedStore.h"

namespace kestrix::history {

std::unique_ptr<SharedStore> SharedStore::Open(const std::string& localPath, const std::string& url,
                                               StoreError* error) {
    StoreError e;
    std::unique_ptr<PostgresStore> server = PostgresStore::ForAddress(url, &e);
    if (!server) {
        if (error) *error = e;
        return nullptr;
    }
    std::unique_ptr<SqliteStore> local = SqliteStore::Open(localPath, &e);
    if (error) *error = e;
    if (!local) return nullptr;
    return std::unique_ptr<SharedStore>(new SharedStore(std::move(local), std::move(server)));
}

StoreError SharedStore::Forward(bool* pending) {
    *pending = false;
    std::vector<UpgradeRecord> rows;
    for (;;) {
        if (StoreError e = local_->Unsent(kBatch, &rows)) {
            *pending = true;
            return e;
        }
        if (rows.empty()) return {};
        if (StoreError e = server_->PutAll(rows)) {
            *pending = true;
            if (e.kind == StoreError::Kind::Unavailable) {
                e.message += " This station keeps its records and sends them when it answers.";
            }
            return e;
        }
        // Kept by the server; a mark that fails only means they are sent again, onto
        // themselves.
        if (StoreError e = local_->MarkSent(rows)) {
            *pending = true;
            return e;
        }
        if (static_cast<int64_t>(rows.size()) < kBatch) return {};
    }
}

StoreError SharedStore::Query(const HistoryFilter& filter, std::vector<UpgradeRecord>* rows) {
    bool pending = false;
    // What this station still holds is part of the answer; a server that does not take it
    // does not answer the question either.
    if (StoreError e = Forward(&pending); e && e.kind == StoreError::Kind::Unavailable) return e;
    return server_->Query(filter, rows);
}

StoreError SharedStore::Count(const HistoryFilter& filter, int64_t* count) {
    bool pending = false;
    if (StoreError e = Forward(&pending); e && e.kind == StoreError::Kind::Unavailable) return e;
    return server_->Count(filter, count);
}

}  // namespace kestrix::history
