/*
 * Tests for the upgrade history: the SQLite store (its file's place and modes, replacing rows by
 * id, filters, recovery from a damaged file, schema upgrades, waiting on another writer's lock),
 * the recorder and its attempts, and the CSV and ISO-time export helpers. Each test works in its
 * own TempDir. Recorder writes go to a writer thread, so every recorder test calls Flush before
 * reading the file. Tests that point environment variables at the temporary folder set them back
 * at the end.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "TempDir.h"
#include "core/history/HistoryRecorder.h"
#include "core/history/SqliteStore.h"
#include "core/platform/OwnFolder.h"
#include "core/platform/PortMap.h"
#include "core/platform/ProcessInfo.h"
#include "core/platform/Settings.h"

namespace kestrix::history {
namespace {

namespace fs = std::filesystem;

// Builds a complete record so each test sets only the fields it checks; ended is always 500 after
// started, and the started time is what orders query results.
UpgradeRecord Row(const std::string& id, int64_t started, const std::string& product,
                  const std::string& port, Outcome outcome) {
    UpgradeRecord r;
    r.id = id;
    r.startedUtcMs = started;
    r.endedUtcMs = started + 500;
    r.station = "bench-2";
    r.product = product;
    r.port = port;
    r.outcome = outcome;
    r.step = "done";
    r.verdict = "Update done!";
    r.fileSha256 = std::string(64, 'a');
    return r;
}

// A filter with some fields set (designated initializers would leave the others unnamed).
template <typename Set>
HistoryFilter Filter(Set set) {
    // Fields the lambda leaves alone keep HistoryFilter's defaults; a limit of 0 is treated below
    // as "no page".
    HistoryFilter f;
    set(f);
    return f;
}

// Keeps query order, so comparing the ids also checks the newest-first sort.
std::vector<std::string> Ids(const std::vector<UpgradeRecord>& rows) {
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    return ids;
}

TEST(HistoryStore, ARecordIsOneRowThatItsEndCompletesAndFiltersFind) {
    test::TempDir dir;
    StoreError error;
    // The folder "h" does not exist yet; Open makes it along with the file.
    auto store = SqliteStore::Open((dir / "h" / "history.sqlite").string(), &error);
    ASSERT_TRUE(store) << error.message;
#ifndef _WIN32
    // Private by its mode bits; on Windows by the folder's access list, which these do not show.
    EXPECT_EQ(fs::status(dir / "h").permissions() & fs::perms::all, fs::perms::owner_all);
    // The file itself is readable and writable by its owner only, with no execute bit.
    EXPECT_EQ(fs::status(dir / "h" / "history.sqlite").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif

    UpgradeRecord first = Row("a1", 1000, "RK110", "COM3", Outcome::Running);
    first.handheldName = "RK110";
    first.verdict = "";
    // A default StoreError tests false, so ASSERT_FALSE means the write succeeded.
    ASSERT_FALSE(store->Put(first));
    first.outcome = Outcome::Failed;
    first.step = "erase";
    first.code = -4;
    first.verdict = "Erase failed!";
    // Same id again: the row is replaced, not added, which is why three ids come back below and
    // not four.
    ASSERT_FALSE(store->Put(first));
    ASSERT_FALSE(store->Put(Row("b2", 2000, "RK110", "COM4", Outcome::Done)));
    ASSERT_FALSE(store->Put(Row("c3", 3000, "VN260", "COM3", Outcome::Pulled)));

    std::vector<UpgradeRecord> rows;
    ASSERT_FALSE(store->Query({}, &rows));
    // Newest first by start: c3 (3000), b2 (2000), a1 (1000).
    EXPECT_EQ(Ids(rows), (std::vector<std::string>{"c3", "b2", "a1"}));
    // Equal field for field to the second Put, so the replacing write overwrote code, step and
    // verdict and kept handheldName.
    EXPECT_EQ(rows[2], first);

    struct Case {
        HistoryFilter filter;
        std::vector<std::string> ids;
    };
    // since is inclusive and until exclusive: since 2000 keeps b2 (2000) and c3, until 2000 keeps
    // only a1 (1000). limit 1 with offset 1 skips c3. Set fields combine, so RK110 and Pulled
    // together match nothing.
    const Case cases[] = {
        {Filter([](auto& f) { f.product = "RK110"; }), {"b2", "a1"}},
        {Filter([](auto& f) { f.port = "COM3"; }), {"c3", "a1"}},
        {Filter([](auto& f) { f.outcome = Outcome::Failed; }), {"a1"}},
        {Filter([](auto& f) { f.sinceUtcMs = 2000; }), {"c3", "b2"}},
        {Filter([](auto& f) { f.untilUtcMs = 2000; }), {"a1"}},
        {Filter([](auto& f) { f.limit = 1, f.offset = 1; }), {"b2"}},
        {Filter([](auto& f) { f.product = "RK110", f.outcome = Outcome::Pulled; }), {}},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(store->Query(c.filter, &rows));
        EXPECT_EQ(Ids(rows), c.ids);
        int64_t count = -1;
        ASSERT_FALSE(store->Count(c.filter, &count));
        // With a limit the ids are one page, not the total, so Count is compared only for unpaged
        // filters.
        if (c.filter.limit == 0) {
            EXPECT_EQ(count, static_cast<int64_t>(c.ids.size()));
        }
    }
}

TEST(HistoryStore, ARunningRowOfAnEndedProcessOfThisStationReadsInterrupted) {
    test::TempDir dir;
    StoreError error;
    auto store = SqliteStore::Open((dir / "history.sqlite").string(), &error);
    ASSERT_TRUE(store) << error.message;
    // The pid and start moment of this test process; together they tell a live process from one
    // that reused its number.
    const platform::ProcessStamp self = platform::CurrentProcess();

    UpgradeRecord mine = Row("live", 1000, "RK110", "COM3", Outcome::Running);
    mine.station = platform::HostName();
    mine.pid = self.pid;
    mine.processStart = self.start;
    UpgradeRecord ended = mine;  // the same number, started at another moment: another process
    ended.id = "gone";
    ended.processStart = self.start + 1;
    UpgradeRecord elsewhere = ended;
    elsewhere.id = "elsewhere";
    elsewhere.station = "another-station";
    // All three are stored as Running; any Interrupted outcome comes from the store when it reads.
    for (const auto& r : {mine, ended, elsewhere}) ASSERT_FALSE(store->Put(r));

    std::vector<UpgradeRecord> rows;
    ASSERT_FALSE(store->Query(Filter([](auto& f) { f.outcome = Outcome::Interrupted; }), &rows));
    // Only "gone" matches Interrupted: it is this host's, its pid is ours but its start is not, so
    // its process has ended. "mine" is still alive, and "elsewhere" belongs to another station
    // that this PC cannot judge.
    EXPECT_EQ(Ids(rows), std::vector<std::string>{"gone"});
    ASSERT_FALSE(store->Query(Filter([](auto& f) { f.outcome = Outcome::Running; }), &rows));
    // The Running filter finds "mine" and "elsewhere", so a filter matches the outcome as read,
    // not as stored.
    EXPECT_EQ(rows.size(), 2u);
}

TEST(HistoryStore, ADamagedFileIsMovedAsideOnceAndANewOneStarted) {
    test::TempDir dir;
    const fs::path file = dir / "history.sqlite";
    {
        std::ofstream junk(file, std::ios::binary);
        // 8192 bytes with no SQLite header, which the library rejects as not a database.
        junk << std::string(8192, 'x');
    }
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    StoreError error;
    auto store = SqliteStore::Open(file.string(), &error);
    // Open still returns a usable store, yet fills in the error to say what it did.
    ASSERT_TRUE(store);
    EXPECT_EQ(error.kind, StoreError::Kind::Corrupt);
    // The damaged file keeps its name plus a ".damaged-" suffix, and the message names that path.
    EXPECT_NE(error.message.find("moved aside to " + file.string() + ".damaged-"),
              std::string::npos)
        << error.message;
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (entry.path().filename().string().starts_with("history.sqlite.damaged-")) ++aside;
    }
    EXPECT_EQ(aside, 1);
    // The fresh file takes and returns rows as usual.
    EXPECT_FALSE(store->Put(Row("a", 1, "RK110", "COM3", Outcome::Done)));
    std::vector<UpgradeRecord> rows;
    EXPECT_FALSE(store->Query({}, &rows));
    EXPECT_EQ(rows.size(), 1u);
}

TEST(HistoryStore, APlaceThatCannotHoldItIsRefusedWithItsReason) {
    test::TempDir dir;
    {
        std::ofstream blocker(dir / "kestrix");  // a file where the folder should be
    }
    StoreError error;
    // The missing folder cannot be created because a file holds its name, so Open fails with
    // ReadOnly rather than Corrupt.
    EXPECT_FALSE(SqliteStore::Open((dir / "kestrix" / "history.sqlite").string(), &error));
    EXPECT_EQ(error.kind, StoreError::Kind::ReadOnly);
    EXPECT_NE(error.message.find("The upgrade history cannot be kept in"), std::string::npos);

#ifndef _WIN32
    // A link where the file should be is never followed. (The Windows C++ library makes no
    // symbolic links.)
    fs::create_directory(dir / "d");
    // A dangling link: its target does not exist, so creating the target would show that Open
    // followed it.
    fs::create_symlink(dir / "elsewhere.sqlite", dir / "d" / "history.sqlite");
    EXPECT_FALSE(SqliteStore::Open((dir / "d" / "history.sqlite").string(), &error));
    EXPECT_FALSE(fs::exists(dir / "elsewhere.sqlite"));

    // A folder its group may write in is no place for it, as one anyone may write in.
    fs::create_directory(dir / "shared");
    // Group-writable (0775), refused just like a world-writable folder.
    fs::permissions(dir / "shared", fs::perms(0775));
    EXPECT_FALSE(SqliteStore::Open((dir / "shared" / "history.sqlite").string(), &error));
    EXPECT_NE(error.message.find("may be changed by other users"), std::string::npos)
        << error.message;
    // Refused before anything is written there.
    EXPECT_FALSE(fs::exists(dir / "shared" / "history.sqlite"));
#endif
}

TEST(HistoryStore, AnOlderSchemaIsBroughtUpToDateANewerOneLeftAlone) {
    test::TempDir dir;
    const std::string path = (dir / "history.sqlite").string();
    StoreError error;
    { ASSERT_TRUE(SqliteStore::Open(path, &error)); }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Runs one query and returns the first column of its first row as an int, or -1 if no row came
    // back.
    auto one = [db](const char* sql) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        const int value = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
        sqlite3_finalize(s);
        return value;
    };
    constexpr const char* kSortIndexes =
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'upgrades_by_%'";
    // The first version's file: its rows stay, the indexes of the sorts come.
    ASSERT_EQ(sqlite3_exec(db,
                           "DROP INDEX upgrades_by_verdict; PRAGMA user_version=1; INSERT INTO "
                           "upgrades (id, started_utc) VALUES ('old', 1)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    { ASSERT_TRUE(SqliteStore::Open(path, &error)); }
    // Reopening moved the version from 1 up to the current one.
    EXPECT_EQ(one("PRAGMA user_version"), SqliteStore::kSchemaVersion);
    // All eight upgrades_by_ indexes exist again, including the one dropped above.
    EXPECT_EQ(one(kSortIndexes), 8);
    // The row written under version 1 survives the upgrade.
    EXPECT_EQ(one("SELECT COUNT(*) FROM upgrades"), 1);
    // A version above the current one stands for a file from a newer program; the raw handle is
    // closed first so that it holds no lock.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // Open refuses it as Unavailable instead of downgrading or rewriting it.
    EXPECT_FALSE(SqliteStore::Open(path, &error));
    EXPECT_EQ(error.kind, StoreError::Kind::Unavailable);
    EXPECT_NE(error.message.find("was written by a newer Kestrix"), std::string::npos);
}

// Two programs that start a new history at once: the one that finds the other writing the
// fresh file, before it is turned to WAL, waits for it as for any other lock instead of saying
// the history is busy.
TEST(HistoryStore, ANewFileAnotherProgramIsWritingIsWaitedFor) {
    test::TempDir dir;
    const std::string path = (dir / "history.sqlite").string();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // The fresh file is still in rollback-journal mode; BEGIN IMMEDIATE takes its write lock and
    // keeps it.
    ASSERT_EQ(
        sqlite3_exec(other, "CREATE TABLE other (x); BEGIN IMMEDIATE;", nullptr, nullptr, nullptr),
        SQLITE_OK);
    // Releases the lock after 300 ms, so Open has to wait at least that long instead of failing at
    // once.
    std::thread reader([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    StoreError error;
    auto store = SqliteStore::Open(path, &error);
    // Joined before closing the other connection, because the thread still uses it.
    reader.join();
    sqlite3_close(other);
    ASSERT_TRUE(store) << error.message;
    EXPECT_FALSE(store->Put(Row("first", 1000, "RK110", "COM3", Outcome::Done)));
}

TEST(HistoryRecorder, AttemptsAreWrittenOffTheCallersPathAndAnAbandonedOneIsInterrupted) {
    test::TempDir dir;
    const std::string path = (dir / "history.sqlite").string();
    StoreError error;
    // A null sink: this recorder reports its problems to no one.
    auto recorder = std::make_shared<HistoryRecorder>(SqliteStore::Open(path, &error), nullptr);
    ASSERT_TRUE(recorder->Enabled());
    std::string finishedId, abandonedId;
    {
        UpgradeRecord base;
        base.product = "RK110";
        base.fileName = "RK110.bin";
        // Constructing the attempt gives it an id and queues its first, running row.
        HistoryAttempt attempt(recorder, base);
        finishedId = attempt.record().id;
        attempt.record().handheldName = "RK110";
        // The failing step is given as TransferStep::Blocks and is stored as the text "blocks".
        RunResult failed = RunResult::FailedAt(RunStage::Transfer, -5, TransferStep::Blocks);
        failed.outcome = RunOutcome::Failed;
        // Ends the attempt with its verdict and the 4096 bytes written.
        attempt.Finish(failed, "Upgrade failed!", 4096);
        // Never finished: leaving the scope destroys it, and that records it as Interrupted.
        HistoryAttempt abandoned(recorder, base);
        abandonedId = abandoned.record().id;
    }
    // Waits for the writer thread to drain its queue, returning false if the time runs out.
    ASSERT_TRUE(recorder->Flush(10000));
    // A second store on the same file, so the rows are read from disk and not from the recorder.
    auto reader = SqliteStore::Open(path, &error);
    ASSERT_TRUE(reader);
    std::vector<UpgradeRecord> rows;
    ASSERT_FALSE(reader->Query({}, &rows));
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) {
        EXPECT_EQ(r.station, platform::HostName());
        // Every attempt id is 32 characters long.
        EXPECT_EQ(r.id.size(), 32u);
        if (r.id == finishedId) {
            EXPECT_EQ(r.outcome, Outcome::Failed);
            EXPECT_EQ(r.step, "blocks");
            EXPECT_EQ(r.code, -5);
            EXPECT_EQ(r.verdict, "Upgrade failed!");
            EXPECT_EQ(r.bytesWritten, 4096);
            EXPECT_EQ(r.handheldName, "RK110");
            EXPECT_GE(r.endedUtcMs, r.startedUtcMs);
        } else {
            EXPECT_EQ(r.id, abandonedId);
            EXPECT_EQ(r.outcome, Outcome::Interrupted);
        }
    }
}

// A store that counts the writes it is given, in front of the station's file.
class CountingStore final : public HistoryStore {
  public:
    explicit CountingStore(std::unique_ptr<HistoryStore> inner) : inner_(std::move(inner)) {}
    StoreError Put(const UpgradeRecord& record) override {
        // Atomic because the recorder's writer thread counts while the test thread reads.
        ++puts;
        return inner_->Put(record);
    }
    StoreError Query(const HistoryFilter& f, std::vector<UpgradeRecord>* rows) override {
        return inner_->Query(f, rows);
    }
    StoreError Count(const HistoryFilter& f, int64_t* count) override {
        return inner_->Count(f, count);
    }
    std::string Where() const override { return inner_->Where(); }
    std::atomic<int> puts{0};

  private:
    std::unique_ptr<HistoryStore> inner_;
};

// The running row follows the run: its handheld, the step begun and the bytes written (at each
// new step and each tenth of the image, not at every block), and the time it has run, so that a
// row never completed tells where it stopped. A run cut short keeps the step it had reached.
TEST(HistoryRecorder, TheRunningRowTellsWhereTheRunStandsAndACutShortOneKeepsItsStep) {
    test::TempDir dir;
    const std::string path = (dir / "history.sqlite").string();
    StoreError error;
    auto counting = std::make_unique<CountingStore>(SqliteStore::Open(path, &error));
    // Kept before ownership moves into the recorder, which keeps the store alive for the whole
    // test.
    CountingStore& store = *counting;
    auto recorder = std::make_shared<HistoryRecorder>(std::move(counting), nullptr);
    // Each of the 100 blocks is 1000 bytes, and each tenth of the image is 10000.
    constexpr int64_t kSize = 100000;
    struct Case {
        const char* what;
        int blocks;                     // of 100 written before the run stops
        std::optional<RunOutcome> end;  // none: never finished (its program killed)
        Outcome outcome;
        const char* step;
    } cases[] = {
        {"killed at a fifth of the write", 20, std::nullopt, Outcome::Running, "blocks"},
        {"pulled mid-write", 57, RunOutcome::Pulled, Outcome::Pulled, "blocks"},
        {"cancelled mid-write", 33, RunOutcome::Cancelled, Outcome::Cancelled, "blocks"},
        {"pulled while erasing", 0, RunOutcome::Pulled, Outcome::Pulled, "erase"},
    };
    for (const Case& c : cases) {
        UpgradeRecord base;
        base.fileSize = kSize;
        // Held by pointer so that the attempt stays open until the end of the iteration, after its
        // row has been read.
        auto attempt = std::make_unique<HistoryAttempt>(recorder, base);
        const std::string id = attempt->record().id;
        // Drains the attempt's first write so that putsBefore counts only the writes made by the
        // steps below.
        ASSERT_TRUE(recorder->Flush(10000));
        const int putsBefore = store.puts;
        attempt->Update("COM13", "RK110");
        // Makes the run last at least 20 ms, which durationMs must show.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        attempt->Progress("identify", 0, kSize);
        attempt->Progress("erase", 0, kSize);
        for (int b = 1; b <= c.blocks; ++b) {
            // Starting the blocks step reports 0 bytes first, just as the erase step did.
            if (b == 1) attempt->Progress("blocks", 0, kSize);
            // Block b reports b thousandths of a hundred: b = 57 gives 57000 bytes.
            attempt->Progress("blocks", b * kSize / 100, kSize);
        }
        // The finished cases pass 0 bytes, so the byte count is checked only for the killed case.
        if (c.end) attempt->Finish(RunResult::Of(*c.end), "Upgrading... 50%", 0);
        ASSERT_TRUE(recorder->Flush(10000));
        // A write per step and per tenth, never one per block.
        EXPECT_LE(store.puts - putsBefore, 4 + c.blocks / 10 + 2) << c.what;

        std::vector<UpgradeRecord> rows;
        ASSERT_FALSE(store.Query({}, &rows));
        auto it = std::find_if(rows.begin(), rows.end(), [&](auto& r) { return r.id == id; });
        ASSERT_NE(it, rows.end()) << c.what;
        EXPECT_EQ(it->outcome, c.outcome) << c.what;
        // "pulled while erasing" never reached blocks, so its row keeps "erase".
        EXPECT_EQ(it->step, c.step) << c.what;
        EXPECT_EQ(it->port, "COM13") << c.what;
        EXPECT_EQ(it->handheldName, "RK110") << c.what;
        EXPECT_GE(it->durationMs, 20) << c.what;
        // Read while its attempt is still open, as a killed program's row stays.
        if (!c.end) EXPECT_EQ(it->bytesWritten, c.blocks * kSize / 100) << c.what;
    }
}

// The station setting names the rows (two PCs of one host name told apart); without it the
// host name does. A row left running by an ended process of this PC reads interrupted under
// either name, one of another station never.
TEST(HistoryRecorder, TheStationSettingNamesTheRowsAndThisPCsRowsAreSweptUnderEither) {
    test::TempDir dir;
    // Both variables are saved so they can be put back after the test.
    const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
    const std::string keep = oldConfig ? oldConfig : "";
    const char* oldAppData = std::getenv("APPDATA");
    const std::string keepAppData = oldAppData ? oldAppData : "";
    // The user's settings folder, by either system's name for it.
    setenv("XDG_CONFIG_HOME", (dir / "config").string().c_str(), 1);
    setenv("APPDATA", (dir / "config").string().c_str(), 1);
    // The first place the settings file is looked for; its folder must exist before the file can
    // be written.
    const fs::path conf = platform::SettingsFiles("kestrix.conf").front();
    fs::create_directories(conf.parent_path());
    struct Case {
        const char* conf;
        std::string station;
    } cases[] = {{"", platform::HostName()},
                 {"station=bench-7\n", "bench-7"},
                 {"# the line's west end\nstation =  line 2 west \n", "line 2 west"}};
    int n = 0;
    for (const Case& c : cases) {
        // The temporary stream writes and closes before StationName reads, and each case
        // overwrites the file.
        std::ofstream(conf) << c.conf;
        // Read again for each case; an empty file falls back to the host name.
        EXPECT_EQ(StationName(), c.station) << c.conf;
        // A new file for each case, so no case sees another's rows.
        const std::string path = (dir / ("h" + std::to_string(++n) + ".sqlite")).string();
        StoreError error;
        auto recorder = std::make_shared<HistoryRecorder>(SqliteStore::Open(path, &error), nullptr);
        // A finished attempt with a default record; its row shows which station name the recorder
        // used, as checked in the last branch below.
        HistoryAttempt(recorder, {}).Finish(RunResult::Of(RunOutcome::Done), "Update done!", 1);
        ASSERT_TRUE(recorder->Flush(10000));

        auto store = SqliteStore::Open(path, &error);
        const platform::ProcessStamp self = platform::CurrentProcess();
        for (const char* station : {"host", "setting", "other"}) {
            UpgradeRecord r = Row(station, 1000, "RK110", "COM3", Outcome::Running);
            r.station = std::string(station) == "host"      ? platform::HostName()
                        : std::string(station) == "setting" ? c.station
                                                            : "another-pc";
            r.pid = self.pid;
            // Our pid with a different start: a process of this PC that has ended.
            r.processStart = self.start + 1;  // an ended process
            ASSERT_FALSE(store->Put(r));
        }
        std::vector<UpgradeRecord> rows;
        ASSERT_FALSE(store->Query({}, &rows));
        for (const auto& r : rows) {
            // In the first case the setting and the host name are the same, so "host" and
            // "setting" carry the same station.
            if (r.id == "host" || r.id == "setting")
                EXPECT_EQ(r.outcome, Outcome::Interrupted) << r.id << " " << c.conf;
            else if (r.id == "other")
                EXPECT_EQ(r.outcome, Outcome::Running) << c.conf;
            else
                EXPECT_EQ(r.station, c.station) << c.conf;
        }
    }
    // A variable saved as empty is unset again instead of being set to empty.
    setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
    if (keep.empty()) unsetenv("XDG_CONFIG_HOME");
    setenv("APPDATA", keepAppData.c_str(), 1);
    if (keepAppData.empty()) unsetenv("APPDATA");
}

TEST(HistoryRecorder, ManyWritersAtOnceLoseNothing) {
    test::TempDir dir;
    const std::string path = (dir / "history.sqlite").string();
    std::vector<std::string> problems;
    std::mutex problemsMutex;
    // Both recorders' writer threads may call the sink at once, so pushes are serialized.
    auto sink = [&](const std::string& m) {
        std::lock_guard<std::mutex> lock(problemsMutex);
        problems.push_back(m);
    };
    StoreError error;
    // Two recorders on one file stand for two programs; eight threads for a line's workers.
    auto a = std::make_shared<HistoryRecorder>(SqliteStore::Open(path, &error), sink);
    auto b = std::make_shared<HistoryRecorder>(SqliteStore::Open(path, &error), sink);
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < 25; ++i) {
                // Odd workers use a and even ones b: 8 workers × 25 attempts gives 200 rows over
                // two connections.
                HistoryAttempt attempt(w % 2 ? a : b, {});
                attempt.Finish(RunResult::Of(RunOutcome::Done), "Update done!", 1);
            }
        });
    }
    for (auto& t : workers) t.join();
    ASSERT_TRUE(a->Flush(30000));
    ASSERT_TRUE(b->Flush(30000));
    int64_t count = 0;
    // A third, fresh store counts what reached the file.
    ASSERT_FALSE(SqliteStore::Open(path, &error)
                     ->Count(Filter([](auto& f) { f.outcome = Outcome::Done; }), &count));
    EXPECT_EQ(count, 200);
    // gtest streams the message only when the check fails, and a failure means problems has a
    // first entry to print.
    EXPECT_TRUE(problems.empty()) << problems.front();
}

TEST(HistoryRecorder, ItsSettingsTurnItOffOrTellWhyItCannotRecord) {
    test::TempDir dir;
    // The user's data folder as this system names it ($XDG_DATA_HOME, %LOCALAPPDATA%).
    const char* variable = platform::DataHomeNames().variable;
    const char* oldData = std::getenv(variable);
    const std::string keep = oldData ? oldData : "";
    // Points the data folder at the temporary folder, where a file named kestrix then blocks the
    // folder the history needs.
    setenv(variable, dir.str().c_str(), 1);
    { std::ofstream blocker(dir / "kestrix"); }
    std::vector<std::string> told;  // written by the writer thread, read after Flush
    // FromSettings still returns a recorder even though the history folder cannot be made.
    auto recorder = HistoryRecorder::FromSettings([&](const std::string& m) { told.push_back(m); });
    for (int i = 0; i < 2; ++i) {
        HistoryAttempt attempt(recorder, {});
        attempt.Finish(RunResult::Of(RunOutcome::Done), "Update done!", 1);
    }
    ASSERT_TRUE(recorder->Flush(10000));
    // Two attempts, but the reason is reported once, not once per attempt.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("The upgrade history cannot be kept in " + (dir / "kestrix").string()),
              std::string::npos);

    fs::remove(dir / "kestrix");
    setenv("KESTRIX_HISTORY", "off", 1);
    // KESTRIX_HISTORY=off gives a recorder that records nothing.
    EXPECT_FALSE(HistoryRecorder::FromSettings(nullptr)->Enabled());
    unsetenv("KESTRIX_HISTORY");
    // Unset again with the blocker gone, the recorder creates its file under the data folder.
    EXPECT_TRUE(HistoryRecorder::FromSettings(nullptr)->Enabled());
    EXPECT_TRUE(fs::exists(dir / "kestrix" / "history.sqlite"));
    setenv(variable, keep.c_str(), 1);
}

// A port of a USB device gets its ids and serial number as the port map knows them when the
// attempt finds it, kept when the handheld is pulled before the end; a port that is no USB
// device (a port-map folder's) gets neither.
TEST(HistoryRecorder, APortsUsbIdentityIsThePortMapsWhenTheHandheldIsFound) {
    test::TempDir dir;
    const fs::path sys = dir / "sys";
    // Builds a fake sysfs tree: a USB device folder with vendor, product and optional serial
    // files, an interface bound to cdc_acm through a driver link, and a tty class entry whose
    // device link leads to that interface.
    auto usbTty = [&](const std::string& tty, const std::string& usbPath, const char* serial) {
        const fs::path usb = sys / "devices" / "usb1" / usbPath;
        const fs::path iface = usb / (usbPath + ":1.0");
        fs::create_directories(iface);
        fs::create_directory_symlink(sys / "bus" / "usb" / "drivers" / "cdc_acm", iface / "driver");
        std::ofstream(usb / "idVendor") << "1a2b\n";
        std::ofstream(usb / "idProduct") << "00c4\n";
        if (serial) std::ofstream(usb / "serial") << serial << "\n";
        fs::create_directories(sys / "class" / "tty" / tty);
        fs::create_directory_symlink(iface, sys / "class" / "tty" / tty / "device");
    };
    usbTty("ttyACM0", "1-2", "SN0042");
    // The second device has no serial file.
    usbTty("ttyACM1", "1-3", nullptr);
    fs::create_directories(dir / "ports");
    const platform::PortMap saved = platform::PortMap::Current();
    // Points the port map at the fake tree and an empty port-map folder; the saved map is restored
    // below.
    platform::PortMap::SetCurrent(sys.string(), (dir / "ports").string());

    const std::string path = (dir / "history.sqlite").string();
    StoreError error;
    auto recorder = std::make_shared<HistoryRecorder>(SqliteStore::Open(path, &error), nullptr);
    std::map<std::string, std::string> ids;  // by port
    // Judging by the expectations below, COM1 is ttyACM0's device, COM2 is ttyACM1's, and COM7 is
    // no USB device.
    for (const char* port : {"COM1", "COM2", "COM7"}) {
        HistoryAttempt attempt(recorder, {});
        ids[port] = attempt.record().id;
        // The USB identity is looked up when the handheld is found, here at Update.
        attempt.Update(port, "RK110");
        ASSERT_TRUE(recorder->Flush(10000));
        // Removing ttyACM0's tty entry before Finish stands for the handheld being pulled; the
        // COM1 row must still keep the identity it got at Update.
        if (std::string(port) == "COM1") fs::remove_all(sys / "class" / "tty" / "ttyACM0");
        attempt.Finish(RunResult::Of(RunOutcome::Pulled), "Communication failure!", 0);
    }
    ASSERT_TRUE(recorder->Flush(10000));
    platform::PortMap::SetCurrent(saved.sysfsRoot(), saved.folder());

    std::vector<UpgradeRecord> rows;
    ASSERT_FALSE(SqliteStore::Open(path, &error)->Query({}, &rows));
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& r : rows) {
        if (r.id == ids["COM1"]) {
            EXPECT_EQ(r.usbId, "1a2b:00c4");
            EXPECT_EQ(r.usbSerial, "SN0042");
        } else if (r.id == ids["COM2"]) {
            EXPECT_EQ(r.usbId, "1a2b:00c4");
            EXPECT_EQ(r.usbSerial, "");
        } else {
            EXPECT_EQ(r.usbId, "");
            EXPECT_EQ(r.usbSerial, "");
        }
        EXPECT_EQ(r.outcome, Outcome::Pulled);
    }
}

TEST(HistoryExport, CellsAreQuotedAndFormulasKeptAsText) {
    const struct {
        std::vector<std::string> cells;
        std::string line;
    } cases[] = {
        {{"a", "b"}, "a,b"},
        {{"x,y", "say \"hi\""}, "\"x,y\",\"say \"\"hi\"\"\""},
        {{"=cmd()", "-5", "+1", "@a", "line\nbreak"}, "'=cmd(),-5,'+1,'@a,\"line\nbreak\""},
        // A minus starts a formula unless a plain negative number follows; a tab or a carriage
        // return before one hides it from the eye, not from the spreadsheet.
        {{"-2+3", "-A1", "-", "\t=1+1", "\r=1"}, "'-2+3,'-A1,'-,'\t=1+1,\"'\r=1\""},
    };
    // A cell with a comma, quote, line feed or carriage return is wrapped in quotes, with inner
    // quotes doubled. A cell starting with =, +, @, a tab or a carriage return, or with a minus
    // not followed by a plain number, gets a leading apostrophe. "\r=1" needs both the apostrophe
    // and the quotes.
    for (const auto& c : cases) EXPECT_EQ(CsvLine(c.cells), c.line);
    // The header has as many columns as every exported row has cells.
    EXPECT_EQ(ExportColumns().size(), ExportCells(UpgradeRecord{}).size());
    EXPECT_EQ(IsoUtc(1797198464000), "2026-12-13T21:47:44Z");
    EXPECT_EQ(ParseIsoUtc("2026-12-13T21:47:44Z"), 1797198464000);
    // A date alone reads as that day's midnight UTC, 78464000 ms (21 h 47 min 44 s) before the
    // full stamp above.
    EXPECT_EQ(ParseIsoUtc("2026-12-13"), 1797120000000);
    // An empty string, an out-of-range month or hour, and words are all rejected, not clamped.
    for (const char* bad : {"", "2026-13-01", "yesterday", "2026-12-13T25:00:00"}) {
        EXPECT_FALSE(ParseIsoUtc(bad)) << bad;
    }
}

}  // namespace
}  // namespace kestrix::history
