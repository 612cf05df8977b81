// What the upgrade history costs. Three figures:
//  1. on a run's own thread: what recording an attempt (begin, handheld found, end) takes
//     there, the writer's work being elsewhere (target: well under 1 ms);
//  2. a batch of 8 simulated first-generation handhelds paced at 115200 baud through the
//     multi-port run, with the history on against off (target: under 1 % longer);
//  3. reading 100,000 rows: a page as `kestrix-cli history` and the History page ask for it,
//     a count, a filtered page, a page far down a sort by text (target: each within 100 ms).
// Figures are printed, never asserted: a shared machine's timing is too noisy to fail on.
//   bench_history [KiB per handheld, default 64] [rounds, default 2] [rows, default 100000]

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/SimBench.h"
#include "core/history/HistoryLog.h"
#include "core/history/HistorySql.h"
#include "core/history/SqliteStore.h"
#include "core/packages/UpdateFile.h"
#include "core/platform/PortMap.h"

using namespace kestrix;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kBaud = 115200;
constexpr int kParallel = 8;
constexpr int kFirstPort = 11;
constexpr const char* kImageName = "fw.bin";
constexpr const char* kDone = "OK     : Update done!";

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::shared_ptr<history::HistoryRecorder> Recorder(const std::string& path) {
    history::StoreError error;
    auto store = history::SqliteStore::Open(path, &error);
    if (!store) {
        std::fprintf(stderr, "%s\n", error.message.c_str());
        std::exit(1);
    }
    return std::make_shared<history::HistoryRecorder>(std::move(store), nullptr);
}

std::shared_ptr<AttemptLog> LogOf(std::shared_ptr<history::HistoryRecorder> recorder) {
    return std::make_shared<history::HistoryLog>(
        std::move(recorder), history::HistoryLog::Context{"bench", "multiport", "0", "V1.00"});
}

// Eight handhelds flashed in one multi-port run; its elapsed seconds, or a negative number when
// an upgrade failed.
double Batch(const std::string& folder, const DevTypeInfo& product,
             const std::vector<uint8_t>& body, std::shared_ptr<AttemptLog> log) {
    const bench::BatchRun run = bench::FlashBatch(folder, kParallel, kFirstPort, kBaud, product,
                                                  body, kImageName, kDone, std::move(log));
    return run.ok ? run.elapsed : -1;
}

// Microseconds a run's thread spends recording one attempt.
double OnTheRunsThread(const std::string& path, int attempts) {
    auto recorder = Recorder(path);
    auto log = LogOf(recorder);
    AttemptFacts facts{"RK110", 3, "COM3", "/srv/fw/RK110.bin", 65536, std::string(64, 'a'), 0};
    AttemptEnd end{RunResult::Of(RunOutcome::Done), "Update done!", 65536, "COM3", "RK110"};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < attempts; ++i) {
        auto entry = log->Begin(facts);
        entry->Found("COM3", "RK110");
        entry->End(end);
    }
    const double seconds = Since(start);
    recorder->Flush(600000);
    return seconds * 1e6 / attempts;
}

// `rows` rows in a new file: the way the station's own store writes them, in one transaction.
bool Fill(const std::string& path, int rows) {
    history::StoreError error;
    if (!history::SqliteStore::Open(path, &error)) return false;
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    const std::string upsert = history::sql::Upsert(history::sql::Dialect::Sqlite);
    sqlite3_prepare_v2(db, upsert.c_str(), -1, &s, nullptr);
    const char* products[] = {"RK110", "RK120", "VN260", "PQ380", "KORA"};
    const history::Outcome outcomes[] = {history::Outcome::Done,   history::Outcome::Done,
                                         history::Outcome::Done,   history::Outcome::Failed,
                                         history::Outcome::Pulled, history::Outcome::Cancelled};
    for (int i = 0; i < rows; ++i) {
        history::UpgradeRecord r;
        r.id = history::NewRecordId();
        r.startedUtcMs = 1'700'000'000'000 + int64_t{i} * 37'000;
        r.endedUtcMs = r.startedUtcMs + 30'000;
        r.station = "line-" + std::to_string(i % 4);
        r.product = products[i % 5];
        r.port = "COM" + std::to_string(3 + i % 8);
        r.outcome = outcomes[i % 6];
        r.step = r.outcome == history::Outcome::Done ? "done" : "blocks";
        r.verdict = r.outcome == history::Outcome::Done ? "Update done!" : "Upgrade failed!";
        r.fileName = std::string(r.product) + "_V" + std::to_string(i % 97) + ".bin";
        r.handheldName = r.product;
        r.fileSha256 = std::string(64, 'a' + i % 6);
        r.durationMs = 30'000 + i % 977;
        int n = 1;
        for (const auto& v : history::sql::Values(r)) {
            if (v.number)
                sqlite3_bind_int64(s, n++, v.n);
            else
                sqlite3_bind_text(s, n++, v.text.c_str(), -1, SQLITE_TRANSIENT);
        }
        sqlite3_step(s);
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    const bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// Milliseconds one read takes, printed.
template <typename Query>
double Time(const char* what, Query query) {
    query();  // once to warm the file's pages, as a page that is open has them
    const auto start = std::chrono::steady_clock::now();
    constexpr int kRepeats = 5;
    for (int i = 0; i < kRepeats; ++i) query();
    const double ms = Since(start) * 1000 / kRepeats;
    std::printf("  %-44s %8.2f ms (target <= 100 ms)\n", what, ms);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t imageSize = argc > 1 ? std::stoul(argv[1]) * 1024 : 64 * 1024;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 2;
    const int rows = argc > 3 ? std::stoi(argv[3]) : 100000;
    const fs::path root =
        fs::temp_directory_path() / ("kestrix-bench-history-" + std::to_string(getpid()));
    const std::string folder = (root / "ports").string();
    std::string error;
    if (!platform::PortMap::EnsureFolder(folder, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    platform::PortMap::SetCurrent("", folder);

    const double perAttempt = OnTheRunsThread((root / "thread" / "history.sqlite").string(), 2000);
    std::printf("upgrade history\n  on a run's thread      %8.1f us per attempt (target < 1000)\n",
                perAttempt);

    DevTypeInfo product;
    product.DevType = 3;
    product.DevName = "RK110";
    product.USBType = ProtocolKind::FirstGeneration;
    std::vector<uint8_t> body(imageSize);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
    const std::vector<uint8_t> file = MakeUpdateFile(product, body, "");
    std::ofstream(fs::path(folder) / kImageName, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));

    // Off and on in turn, each keeping its best round: the machine may be shared.
    auto recorder = Recorder((root / "batch" / "history.sqlite").string());
    double off = 0, on = 0;
    for (int round = 0; round < rounds; ++round) {
        const double a = Batch(folder, product, body, nullptr);
        const double b = Batch(folder, product, body, LogOf(recorder));
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "an upgrade failed or a stored image differs\n");
            fs::remove_all(root);
            return 1;
        }
        if (round == 0 || a < off) off = a;
        if (round == 0 || b < on) on = b;
    }
    recorder->Flush(60000);
    std::printf(
        "  batch of %d, %zu KiB   off %.3f s, on %.3f s: ratio %.4f (target < 1.01), "
        "difference %.1f ms\n",
        kParallel, imageSize / 1024, off, on, on / off, (on - off) * 1000);

    const std::string big = (root / "big" / "history.sqlite").string();
    if (!Fill(big, rows)) {
        std::fprintf(stderr, "the history of %d rows could not be written\n", rows);
        fs::remove_all(root);
        return 1;
    }
    history::StoreError e;
    auto store = history::SqliteStore::Open(big, &e);
    std::vector<history::UpgradeRecord> page;
    std::printf("  reading %d rows\n", rows);
    double slowest = 0;
    slowest = std::max(slowest, Time("history (newest 50, as kestrix-cli)", [&] {
                           history::HistoryFilter f;
                           f.limit = 50;
                           store->Query(f, &page);
                       }));
    slowest = std::max(slowest, Time("History page (count + first 200)", [&] {
                           history::HistoryFilter f;
                           int64_t count = 0;
                           store->Count(f, &count);
                           f.limit = 200;
                           store->Query(f, &page);
                       }));
    slowest = std::max(slowest, Time("product and outcome filter (count + 200)", [&] {
                           history::HistoryFilter f;
                           f.product = "VN260";
                           f.outcome = history::Outcome::Failed;
                           int64_t count = 0;
                           store->Count(f, &count);
                           f.limit = 200;
                           store->Query(f, &page);
                       }));
    slowest = std::max(slowest, Time("sorted by verdict, page at row 50,000", [&] {
                           history::HistoryFilter f;
                           f.sort = history::HistoryFilter::Sort::Verdict;
                           f.limit = 200;
                           f.offset = rows / 2;
                           store->Query(f, &page);
                       }));
    store.reset();
    fs::remove_all(root);
    const auto met = [](bool ok) { return ok ? "met" : "NOT met"; };
    std::printf(
        "goals: recording on a run's thread < 1 ms %s; batch of %d < 1 %% longer %s; "
        "reads of %d rows <= 100 ms %s\n",
        met(perAttempt < 1000), kParallel, met(on / off < 1.01), rows, met(slowest <= 100));
    return 0;
}
