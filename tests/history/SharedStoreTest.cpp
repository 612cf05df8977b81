// A line's shared history on a real PostgreSQL server that the test starts itself.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "PgServer.h"
#include "TempDir.h"
#include "core/history/HistoryDoctor.h"
#include "core/history/HistoryRecorder.h"
#include "core/history/PostgresStore.h"
#include "core/history/SharedStore.h"

namespace kestrix::history {
namespace {

namespace fs = std::filesystem;

UpgradeRecord Row(const std::string& id, int64_t started, const std::string& product,
                  Outcome outcome) {
    UpgradeRecord r;
    r.id = id;
    r.startedUtcMs = started;
    r.endedUtcMs = outcome == Outcome::Running ? 0 : started + 500;
    r.station = "bench-7";
    r.product = product;
    r.port = "COM3";
    r.outcome = outcome;
    r.verdict = outcome == Outcome::Running ? "" : "Update done!";
    r.handheldName = "PQ380 \xE4\xB8\xAD";  // kept byte for byte
    r.fileSize = 5'000'000'000;
    return r;
}

std::vector<std::string> Ids(const std::vector<UpgradeRecord>& rows) {
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    return ids;
}

// A variable set (or, empty, unset) for a scope, and put back after it.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value.empty())
            unsetenv(name);
        else
            setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

class SharedHistory : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!PostgresStore::Available()) {
            skip_ = "this Kestrix was built without PostgreSQL (libpq)";
            return;
        }
        server_ = new test::PgServer;
        if (!server_->Start(&skip_)) return;
        skip_.clear();
    }
    static void TearDownTestSuite() {
        if (server_) server_->Remove();
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << "PostgreSQL tests skipped: " << skip_;
        // A database of the test's own, so that its first use is a first use.
        db_ = "t" + std::to_string(++databases_);
        ASSERT_EQ(server_->Sql("postgres", "CREATE DATABASE " + db_), "");
    }

    static inline test::PgServer* server_ = nullptr;
    static inline std::string skip_ = "not started";
    static inline int databases_ = 0;
    std::string db_;
};

TEST_F(SharedHistory, FirstUseCreatesTheSchemaAndReadsAsTheStationsFileDoes) {
    EXPECT_EQ(server_->Sql(db_, "SELECT to_regclass('upgrades') IS NULL"), "t");
    StoreError error;
    auto store = PostgresStore::ForAddress(server_->Url(db_), &error);
    ASSERT_TRUE(store) << error.message;
    EXPECT_EQ(server_->Sql(db_, "SELECT to_regclass('upgrades') IS NULL"), "t")
        << "an address alone connects nowhere";

    UpgradeRecord first = Row("a1", 1000, "RK110", Outcome::Running);
    ASSERT_FALSE(store->Put(first)) << store->Put(first).message;
    EXPECT_EQ(server_->Sql(db_, "SELECT version FROM history_schema"),
              std::to_string(PostgresStore::kSchemaVersion));
    first.outcome = Outcome::Failed;
    first.step = "erase";
    first.code = -4;
    first.verdict = "Erase failed!";
    first.endedUtcMs = 1900;
    ASSERT_FALSE(store->PutAll({first, Row("b2", 2000, "RK110", Outcome::Done),
                                Row("c3", 3000, "VN260", Outcome::Pulled)}));
    // A copy that arrives late (another program of the station passing the same row on) never
    // takes an ended row back to running.
    UpgradeRecord late = first;
    late.outcome = Outcome::Running;
    late.verdict.clear();
    ASSERT_FALSE(store->Put(late));

    std::vector<UpgradeRecord> rows;
    ASSERT_FALSE(store->Query({}, &rows));
    EXPECT_EQ(Ids(rows), (std::vector<std::string>{"c3", "b2", "a1"}));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2], first);

    HistoryFilter filter;
    filter.product = "RK110";
    filter.limit = 1;
    filter.offset = 1;
    ASSERT_FALSE(store->Query(filter, &rows));
    EXPECT_EQ(Ids(rows), std::vector<std::string>{"a1"});
    filter.limit = 0;  // paged from an offset, with no limit
    ASSERT_FALSE(store->Query(filter, &rows));
    EXPECT_EQ(Ids(rows), std::vector<std::string>{"a1"});
    filter = {};
    filter.outcome = Outcome::Pulled;
    int64_t count = 0;
    ASSERT_FALSE(store->Count(filter, &count));
    EXPECT_EQ(count, 1);

    // A second store on a database that has its schema finds it as it is.
    auto again = PostgresStore::ForAddress(server_->Url(db_), &error);
    ASSERT_FALSE(again->Count({}, &count));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(server_->Sql(db_, "SELECT COUNT(*) FROM history_schema"), "1");
}

TEST_F(SharedHistory, AStationsQueueSurvivesTheServerStoppedAndStartedMidRun) {
    test::TempDir dir;
    const std::string local = (dir / "history.sqlite").string();
    std::mutex toldMutex;
    std::vector<std::string> told;
    auto sink = [&](const std::string& m) {
        std::lock_guard<std::mutex> lock(toldMutex);
        told.push_back(m);
    };
    StoreError error;
    auto recorder = std::make_shared<HistoryRecorder>(
        SharedStore::Open(local, server_->Url(db_), &error), sink);
    ASSERT_TRUE(recorder->Enabled()) << error.message;
    EXPECT_EQ(recorder->Where().find(test::PgServer::kPassword), std::string::npos);

    // Eight handhelds start; the server has their running rows.
    std::vector<std::unique_ptr<HistoryAttempt>> started;
    for (int i = 0; i < 8; ++i) {
        UpgradeRecord base;
        base.product = "PQ380";
        base.port = "COM" + std::to_string(3 + i);
        started.push_back(std::make_unique<HistoryAttempt>(recorder, base));
    }
    ASSERT_TRUE(recorder->Flush(30000));
    EXPECT_EQ(server_->Sql(db_, "SELECT COUNT(*) FROM upgrades WHERE outcome = 'running'"), "8");

    // The server goes while they run, and more attempts start and end on eight threads.
    server_->Stop();
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&, w] {
            started[static_cast<size_t>(w)]->Finish(RunResult::Of(RunOutcome::Done), "Update done!",
                                                    4096);
            for (int i = 0; i < 10; ++i) {
                HistoryAttempt attempt(recorder, {});
                attempt.Finish(RunResult::Of(RunOutcome::Done), "Update done!", 1);
            }
        });
    }
    for (auto& t : workers) t.join();
    ASSERT_TRUE(recorder->Flush(30000));
    {
        std::lock_guard<std::mutex> lock(toldMutex);
        ASSERT_EQ(told.size(), 1u) << "a server down is said once";
        EXPECT_NE(told[0].find("cannot be reached"), std::string::npos) << told[0];
        EXPECT_NE(told[0].find("sends them when it answers"), std::string::npos) << told[0];
        EXPECT_EQ(told[0].find(test::PgServer::kPassword), std::string::npos) << told[0];
    }

    // It answers again: everything arrives, once, as it ended.
    ASSERT_TRUE(server_->Resume());
    ASSERT_TRUE(recorder->Flush(30000));
    EXPECT_EQ(server_->Sql(db_, "SELECT outcome, COUNT(*) FROM upgrades GROUP BY outcome"),
              "done|88");
    auto reader = SharedStore::Open(local, server_->Url(db_), &error);
    std::vector<UpgradeRecord> unsent;
    ASSERT_FALSE(reader->local().Unsent(1000, &unsent));
    EXPECT_TRUE(unsent.empty());
    std::vector<UpgradeRecord> rows;
    ASSERT_FALSE(reader->Query({}, &rows));
    std::set<std::string> ids;
    for (const auto& r : rows) ids.insert(r.id);
    EXPECT_EQ(ids.size(), 88u);
    std::lock_guard<std::mutex> lock(toldMutex);
    EXPECT_EQ(told.size(), 1u);
}

TEST_F(SharedHistory, RowsLeftQueuedByAnEarlierProgramAreSentByTheNext) {
    test::TempDir dir;
    const std::string local = (dir / "history.sqlite").string();
    StoreError error;
    {
        // A station whose server never answered while it ran (a wrong address).
        auto station = SqliteStore::Open(local, &error);
        for (int i = 0; i < 3; ++i) {
            ASSERT_FALSE(
                station->Put(Row("q" + std::to_string(i), 100 + i, "RK110", Outcome::Done)));
        }
    }
    auto recorder = std::make_shared<HistoryRecorder>(
        SharedStore::Open(local, server_->Url(db_), &error), nullptr);
    ASSERT_TRUE(recorder->Flush(30000));
    EXPECT_EQ(server_->Sql(db_, "SELECT string_agg(id, ',' ORDER BY id) FROM upgrades"),
              "q0,q1,q2");
}

// A server that takes the connection and then never answers holds only the passer: the
// station's file gets every record at once, and the rows wait there for the next program.
// Doctor's line names the station's file and the line's server, says whether the server
// answers and never shows its password, given in the variable or in kestrix.conf.
TEST_F(SharedHistory, DoctorShowsTheStoreAndWhetherTheServerAnswersNeverThePassword) {
    test::TempDir dir;
    ScopedEnv data("XDG_DATA_HOME", dir.str());
    ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
    ScopedEnv off("KESTRIX_HISTORY", "");
    fs::create_directories(dir / "config" / "kestrix");
    const std::string silent = "postgresql://line:pw-Secret-9@127.0.0.1:1/lab?connect_timeout=2";
    struct Case {
        const char* what;
        std::string inVariable, inFile;
        doctor::Verdict verdict;
        std::string shown;  // in the detail
        std::string password;
    } cases[] = {
        {"a server that answers", server_->Url(db_), "", doctor::Verdict::Ok, "answers",
         test::PgServer::kPassword},
        {"one that does not", silent, "", doctor::Verdict::Warning,
         "postgresql://line@127.0.0.1:1/lab", "pw-Secret-9"},
        {"its address in kestrix.conf", "", "history.url=" + silent, doctor::Verdict::Warning,
         "postgresql://line@127.0.0.1:1/lab", "pw-Secret-9"},
    };
    for (const Case& c : cases) {
        ScopedEnv url("KESTRIX_HISTORY_URL", c.inVariable);
        std::ofstream(dir / "config" / "kestrix" / "kestrix.conf") << c.inFile << "\n";
        const doctor::Check check = CheckHistory();
        const std::string all = check.detail + " " + check.fix;
        EXPECT_EQ(check.verdict, c.verdict) << c.what << ": " << all;
        EXPECT_NE(all.find(c.shown), std::string::npos) << c.what << ": " << all;
        EXPECT_NE(all.find(SqliteStore::DefaultPath()), std::string::npos) << c.what << ": " << all;
        EXPECT_EQ(all.find(c.password), std::string::npos) << c.what << ": " << all;
    }
}

TEST(SharedHistorySilentServer, NeverHoldsARecordOutOfTheStationsFile) {
    if (!PostgresStore::Available()) GTEST_SKIP() << "built without PostgreSQL (libpq)";
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 8), 0);  // connections are queued, never accepted nor answered
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url =
        "postgresql://line:pw@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
        "/h?connect_timeout=120";

    test::TempDir dir;
    const std::string local = (dir / "history.sqlite").string();
    StoreError error;
    auto recorder =
        std::make_shared<HistoryRecorder>(SharedStore::Open(local, url, &error), nullptr);
    ASSERT_TRUE(recorder->Enabled()) << error.message;
    std::mutex mutex;
    std::condition_variable cv;
    int written = 0;
    recorder->SetOnWritten([&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++written;
        cv.notify_all();
    });
    for (int i = 0; i < 10; ++i) {
        HistoryAttempt attempt(recorder, {});
        attempt.Finish(RunResult::Of(RunOutcome::Done), "Update done!", 1);
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return written == 10; }))
            << written << " of 10 written while the server kept silent";
    }
    recorder.reset();  // the passer, still waiting for the server, is let go
    close(listener);
    std::vector<UpgradeRecord> unsent;
    ASSERT_FALSE(SqliteStore::Open(local, &error)->Unsent(100, &unsent));
    EXPECT_EQ(unsent.size(), 10u);
}

// Needs no server: the address is read, shown and reported without its password.
TEST(SharedHistoryAddress, ItsPasswordNeverShows) {
    if (!PostgresStore::Available()) GTEST_SKIP() << "built without PostgreSQL (libpq)";
    test::TempDir dir;
    const struct {
        std::string url;
        std::string shown;
    } cases[] = {
        {"postgresql://line:Sup3r-s3cret@db.line.local:5433/history",
         "postgresql://line@db.line.local:5433/history"},
        {"postgresql://line@db/history?password=Sup3r-s3cret&sslmode=require",
         "postgresql://line@db/history"},
        {"host=db user=line password=Sup3r-s3cret dbname=history", "postgresql://line@db/history"},
        {"postgresql://line:Sup3r-s3cret@/history?host=" + dir.str(),
         "postgresql://line@" + dir.str() + "/history"},
    };
    for (const auto& c : cases) {
        StoreError error;
        auto store = PostgresStore::ForAddress(c.url, &error);
        ASSERT_TRUE(store) << c.shown;
        EXPECT_EQ(store->Where(), c.shown);
    }
    // Nobody listens in that folder: the message names the server, never the password.
    StoreError error;
    auto store = PostgresStore::ForAddress(cases[3].url, &error);
    error = store->Put(Row("x", 1, "RK110", Outcome::Done));
    EXPECT_EQ(error.kind, StoreError::Kind::Unavailable);
    EXPECT_NE(error.message.find("cannot be reached"), std::string::npos) << error.message;
    EXPECT_EQ(error.message.find("Sup3r-s3cret"), std::string::npos) << error.message;
    // An address that cannot be read is not quoted at all.
    for (const char* bad :
         {"postgresql://line:Sup3r-s3cret@db/history?bogus=1", "host=db password='Sup3r-s3cret"}) {
        EXPECT_FALSE(PostgresStore::ForAddress(bad, &error)) << bad;
        EXPECT_EQ(error.message.find("Sup3r-s3cret"), std::string::npos) << error.message;
        EXPECT_EQ(PostgresStore::Shown(bad).find("Sup3r-s3cret"), std::string::npos);
    }
}

}  // namespace
}  // namespace kestrix::history
