#pragma once

// A run's attempts recorded into an upgrade history of the test's own, and read back.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/history/HistoryLog.h"
#include "core/history/SqliteStore.h"

namespace kestrix::test {

class HistoryProbe {
  public:
    HistoryProbe(const std::string& folder, const std::string& runKind)
        : path_(folder + "/history/history.sqlite") {
        history::StoreError error;
        recorder_ = std::make_shared<history::HistoryRecorder>(
            history::SqliteStore::Open(path_, &error), nullptr);
        EXPECT_FALSE(error) << error.message;
        log = std::make_shared<history::HistoryLog>(
            recorder_, history::HistoryLog::Context{"test", runKind, "0", "V1.00"});
    }
    // Every row written so far, newest first.
    std::vector<history::UpgradeRecord> Rows() {
        EXPECT_TRUE(recorder_->Flush(30000));
        history::StoreError error;
        auto store = history::SqliteStore::Open(path_, &error);
        std::vector<history::UpgradeRecord> rows;
        if (store) store->Query({}, &rows);
        return rows;
    }
    // The one row of `port`; a test failure when there is not exactly one.
    history::UpgradeRecord RowOf(const std::string& port) {
        std::vector<history::UpgradeRecord> found;
        for (auto& r : Rows())
            if (r.port == port) found.push_back(r);
        EXPECT_EQ(found.size(), 1u) << port;
        return found.empty() ? history::UpgradeRecord{} : found.front();
    }

    std::shared_ptr<AttemptLog> log;

  private:
    std::string path_;
    std::shared_ptr<history::HistoryRecorder> recorder_;
};

}  // namespace kestrix::test
