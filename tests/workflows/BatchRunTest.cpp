#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "HistoryProbe.h"
#include "PortRunFixtures.h"
#include "core/packages/ConfigHelper.h"
#include "core/shell/TraceLog.h"
#include "core/workflows/BatchRun.h"
#include "core/workflows/PortWatch.h"

namespace kestrix::test {
namespace {

constexpr const char* kOk = "OK               : Update done!";

constexpr const char* kCatalogue = R"(<root><Version>V1.00</Version>
<Device><DevType>3</DevType><ShowName>RK110 Code Reader</ShowName><DevName>RK110</DevName>
<UpdateFileHeader>RK110</UpdateFileHeader><USBType>0</USBType></Device>
<Device><DevType>2</DevType><ShowName>RK120 Code Reader</ShowName><DevName>RK120</DevName>
<UpdateFileHeader>RK120</UpdateFileHeader><USBType>0</USBType></Device>
</root>)";

// Mirrors the dialog's list from the observer's calls alone.
class Screen : public BatchObserver {
  public:
    void OnRowAdded(size_t index, const std::string& port, const std::string& status) override {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(index, rows.size());
        rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(index), {port, status});
        added.push_back({port, status});
        cv.notify_all();
    }
    void OnRowStatus(size_t index, const RowStatus& status) override {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_LT(index, rows.size());
        rows[index].status = status.text;
        cv.notify_all();
    }
    void OnRowRemoved(size_t index) override {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_LT(index, rows.size());
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(index));
        cv.notify_all();
    }
    void OnMessage(const std::string& text) override {
        std::lock_guard<std::mutex> lock(m);
        messages.push_back(text);
        cv.notify_all();
    }
    void OnCloseRequested() override {
        std::lock_guard<std::mutex> lock(m);
        closeRequested = true;
        cv.notify_all();
    }
    // 1 OK, 0 NG, -1 cut short.
    void OnConnectionEnded(const std::string& port, const RunResult& result) override {
        std::lock_guard<std::mutex> lock(m);
        const bool cutShort =
            result.outcome == RunOutcome::Pulled || result.outcome == RunOutcome::Cancelled;
        ended.push_back({port, cutShort ? -1 : result.IsDone() ? 1 : 0});
        cv.notify_all();
    }
    std::string StatusOf(const std::string& port) const {
        for (const auto& r : rows)
            if (r.port == port) return r.status;
        return {};
    }
    bool HasRow(const std::string& port) const {
        return std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.port == port; });
    }

    std::mutex m;
    std::condition_variable cv;
    std::vector<BatchRun::Row> rows;
    std::vector<BatchRun::Row> added;
    std::vector<std::string> messages;
    bool closeRequested = false;
    std::vector<std::pair<std::string, int>> ended;
};

class BatchRunTest : public PortRunFixture {
  protected:
    void SetUp() override {
        PortRunFixture::SetUp();
        trace = std::make_unique<CTraceLog>(CTraceLog::Clock{}, dir_.str());
        catalogue = std::make_unique<CConfigHelper>(trace.get());
        ASSERT_TRUE(catalogue->LoadConfigFromMemory(kCatalogue));
    }
    void TearDown() override {
        if (watch) watch->ClearRunHooks();
        watch.reset();
        run.reset();
        PortRunFixture::TearDown();
    }
    // What the generic panel does: identify what is plugged in, load the image into a new run,
    // hand it the connected devices and the watch's arrivals and removals, and open it. An
    // ".AUT" image: the loader then allows a long erase, so a held erase never times out.
    void OpenRun(const Bytes& body) {
        watch = std::make_unique<PortWatch>(*catalogue, scans, trace.get());
        watch->Scan();
        const DevTypeInfo product = watch->Get().product;
        ASSERT_EQ(product.DevName, "RK110");
        const std::string path = (dir_ / "fw.AUT").string();
        WriteBytes(path, MakeUpdateFile(product, body, ""));
        run = std::make_unique<BatchRun>(screen);
        run->SetUpdateKind(ImageKind::Data);
        run->SetProduct(product);
        ASSERT_TRUE(run->LoadUpdateImage(path));
        run->SetPortList(WatchedPortList(*watch));
        run->SetAttemptLog(history.log);
        watch->SetRunHooks(run->WatchHooks());
        watch->Start();
        run->Open();
    }
    void Unplug(int com) { Pull(com); }

    class Quiet : public PortWatchObserver {
        void OnScanEnded() override {}
    } scans;
    std::unique_ptr<CTraceLog> trace;
    std::unique_ptr<CConfigHelper> catalogue;
    Screen screen;
    HistoryProbe history{dir_.str(), "batch"};
    std::unique_ptr<BatchRun> run;  // destroyed after the watch whose hooks reach it
    std::unique_ptr<PortWatch> watch;
};

TEST_F(BatchRunTest, ConnectedDevicesStartAtOnceAndLaterArrivalsJoin) {
    std::map<int, std::shared_ptr<GatedFirstGen>> devices;
    for (int com : {3, 4, 5}) devices[com] = PlugGated(com);
    auto other = PlugReader(6, "RK120");
    const Bytes body = Body(5000, 1);
    OpenRun(body);

    {
        std::lock_guard<std::mutex> lock(screen.m);
        EXPECT_EQ(screen.added, (std::vector<BatchRun::Row>{
                                    {"COM3", "Ready"}, {"COM4", "Ready"}, {"COM5", "Ready"}}));
    }
    // All three are at work together.
    for (int com : {3, 4, 5}) ASSERT_TRUE(devices[com]->WaitArrived()) << com;

    // A fourth one plugged in while they erase gets its row and starts at once.
    devices[7] = PlugGated(7);
    ASSERT_TRUE(devices[7]->WaitArrived());
    for (auto& [com, dev] : devices) dev->Open();
    ASSERT_TRUE(WaitUntil(screen.m, screen.cv, [&] {
        return screen.rows.size() == 4 &&
               std::all_of(screen.rows.begin(), screen.rows.end(),
                           [](const auto& r) { return r.status == kOk; });
    }));
    EXPECT_EQ(run->Rows(), screen.rows);
    EXPECT_EQ(screen.rows.back().port, "COM7");
    for (auto& [com, dev] : devices) EXPECT_EQ(dev->Flash(), body) << com;
    // The RK120 on COM6 got no row and was never touched.
    EXPECT_FALSE(screen.HasRow("COM6"));
    EXPECT_EQ(other->UnlockedKind(), -1);
    EXPECT_TRUE(screen.messages.empty());
}

TEST_F(BatchRunTest, PulledDevicesTellWhereTheyStoppedAndTheLastClosesTheRun) {
    auto held = PlugGated(3);
    PlugReader(4);
    OpenRun(Body(3000, 2));
    ASSERT_TRUE(held->WaitArrived());
    ASSERT_TRUE(WaitUntil(screen.m, screen.cv, [&] { return screen.StatusOf("COM4") == kOk; }));
    {
        std::lock_guard<std::mutex> lock(screen.m);
        EXPECT_EQ(screen.StatusOf("COM3"), "Erase flash....");
    }

    // Pulled while erasing: the box tells where it stopped; its worker's verdict goes nowhere.
    Unplug(3);
    ASSERT_TRUE(WaitUntil(screen.m, screen.cv,
                          [&] { return !screen.HasRow("COM3") && !screen.messages.empty(); }));
    held->Open(/*mute=*/true);
    ASSERT_TRUE(run->WaitIdle(60000));
    {
        std::lock_guard<std::mutex> lock(screen.m);
        EXPECT_EQ(screen.messages, std::vector<std::string>{"Erase flash...."});
        EXPECT_FALSE(screen.closeRequested);
        EXPECT_EQ(screen.rows, (std::vector<BatchRun::Row>{{"COM4", kOk}}));
    }

    // The pulled one is counted: cut short where it stopped, never as upgraded.
    BatchRun::Tally tally = run->Counts();
    EXPECT_EQ(tally.ok, 1);
    EXPECT_EQ(tally.failed, 0);
    EXPECT_EQ(tally.cutShort, 1);
    EXPECT_EQ(tally.cutShortRows, (std::vector<BatchRun::Row>{{"COM3", "Erase flash...."}}));
    EXPECT_FALSE(tally.AllOk());

    // Pulled after its OK verdict: no box; it was the last row, so the run asks to close.
    Unplug(4);
    ASSERT_TRUE(WaitUntil(screen.m, screen.cv, [&] { return screen.closeRequested; }));
    {
        std::lock_guard<std::mutex> lock(screen.m);
        EXPECT_EQ(screen.messages.size(), 1u);
        EXPECT_TRUE(screen.rows.empty());
    }
    run->Close();
    EXPECT_FALSE(run->AnyWorkerRunning());
    EXPECT_EQ(run->AbandonedThreads(), 0u);
    tally = run->Counts();
    EXPECT_EQ(tally.ok, 1);
    EXPECT_EQ(tally.cutShort, 1);
    EXPECT_EQ(screen.ended, (std::vector<std::pair<std::string, int>>{{"COM4", 1}, {"COM3", -1}}));

    // One record each: the upgraded one with its image, the pulled one where it stopped.
    EXPECT_EQ(history.Rows().size(), 2u);
    const history::UpgradeRecord done = history.RowOf("COM4");
    EXPECT_EQ(done.outcome, history::Outcome::Done);
    EXPECT_EQ(done.verdict, kOk);
    EXPECT_EQ(done.runKind, "batch");
    EXPECT_EQ(done.product, "RK110");
    EXPECT_EQ(done.handheldName, "RK110");
    EXPECT_EQ(done.fileSha256.size(), 64u);
    EXPECT_GT(done.bytesWritten, 0);
    const history::UpgradeRecord pulled = history.RowOf("COM3");
    EXPECT_EQ(pulled.outcome, history::Outcome::Pulled);
    EXPECT_EQ(pulled.verdict, "Erase flash....");
    EXPECT_EQ(pulled.step, "erase");          // cut short: the step it had reached
    EXPECT_EQ(pulled.handheldName, "RK110");  // it had answered the name question
    EXPECT_EQ(pulled.bytesWritten, 0);
}

// A limit takes that many handhelds and lets each finish; the others are never touched, until
// one taken is pulled before its verdict and leaves its place to the next one waiting.
TEST_F(BatchRunTest, ALimitTakesThatManyAndAPulledOneLeavesItsPlace) {
    auto held = PlugGated(3);
    auto second = PlugReader(4);
    auto third = PlugReader(5);
    auto fourth = PlugReader(6);
    watch = std::make_unique<PortWatch>(*catalogue, scans, trace.get());
    watch->Scan();
    const DevTypeInfo product = watch->Get().product;
    const std::string path = (dir_ / "fw.AUT").string();
    WriteBytes(path, MakeUpdateFile(product, Body(3000, 4), ""));
    run = std::make_unique<BatchRun>(screen);
    run->SetUpdateKind(ImageKind::Data);
    run->SetProduct(product);
    run->SetConnectionLimit(2);
    ASSERT_TRUE(run->LoadUpdateImage(path));
    run->SetPortList(WatchedPortList(*watch));
    watch->SetRunHooks(run->WatchHooks());
    watch->Start();
    run->Open();

    ASSERT_TRUE(held->WaitArrived());
    ASSERT_TRUE(WaitUntil(screen.m, screen.cv, [&] { return screen.StatusOf("COM4") == kOk; }));
    {
        std::lock_guard<std::mutex> lock(screen.m);
        EXPECT_EQ(screen.added.size(), 2u);
    }
    EXPECT_EQ(third->UnlockedKind(), -1);
    EXPECT_EQ(fourth->UnlockedKind(), -1);

    Unplug(3);
    ASSERT_TRUE(WaitUntil(screen.m, screen.cv, [&] { return screen.StatusOf("COM5") == kOk; }));
    held->Open(/*mute=*/true);
    ASSERT_TRUE(run->WaitIdle(60000));
    run->Close();

    const BatchRun::Tally tally = run->Counts();
    EXPECT_EQ(tally.ok, 2);
    EXPECT_EQ(tally.failed, 0);
    EXPECT_EQ(tally.cutShortRows, (std::vector<BatchRun::Row>{{"COM3", "Erase flash...."}}));
    EXPECT_EQ(fourth->UnlockedKind(), -1);
    EXPECT_FALSE(screen.HasRow("COM6"));
    EXPECT_EQ(second->DataArea().size(), third->DataArea().size());
}

TEST_F(BatchRunTest, ClosingCancelsTheWorkersAndLaterArrivalsAreIgnored) {
    auto held = PlugGated(3);
    OpenRun(Body(3000, 3));
    ASSERT_TRUE(held->WaitArrived());
    run->Close();
    EXPECT_FALSE(run->AnyWorkerRunning());
    EXPECT_EQ(run->AbandonedThreads(), 0u);
    run->AddPort("COM9");
    EXPECT_EQ(run->Rows().size(), 1u);
    // Closed before its verdict: cut short.
    const BatchRun::Tally tally = run->Counts();
    EXPECT_EQ(tally.Verdicts(), 0);
    EXPECT_EQ(tally.cutShortRows, (std::vector<BatchRun::Row>{{"COM3", "Erase flash...."}}));
}

// Closed while a block write waits for the handheld's answer: the connection is cancelled, not
// failed, on its row and in its history record, whatever the cut-short write returned.
TEST_F(BatchRunTest, ClosedWhileABlockWriteWaitsTheRecordReadsCancelled) {
    auto held = PlugGated(3, "RK110", firstgen::kCmdBlockHeader);
    OpenRun(Body(3000, 3));
    ASSERT_TRUE(held->WaitArrived());
    run->Close();
    EXPECT_FALSE(run->AnyWorkerRunning());
    const BatchRun::Tally tally = run->Counts();
    EXPECT_EQ(tally.failed, 0);
    EXPECT_EQ(tally.cutShort, 1);
    {
        std::lock_guard<std::mutex> lock(screen.m);
        EXPECT_EQ(screen.ended, (std::vector<std::pair<std::string, int>>{{"COM3", -1}}));
    }
    const history::UpgradeRecord row = history.RowOf("COM3");
    EXPECT_EQ(row.outcome, history::Outcome::Cancelled);
    EXPECT_EQ(row.verdict, "Upgrading...");
}

TEST_F(BatchRunTest, TheImageLoadKeepsOrReplacesTheUpdateKind) {
    struct Case {
        const char* what;
        DevTypeInfo product;
        const char* file;
        ImageKind presetKind;
        bool loads;
        int kind;
        uint32_t length;
    } cases[] = {
        {"first generation keeps the panel's kind", FirstGenProduct(3, "RK110"), "fw.AUT",
         ImageKind::Data, true, 1, 100},
        {"another model's header", FirstGenProduct(3, "RK120"), "fw.bin", ImageKind::Application,
         false, 0, 0},
    };
    for (const auto& c : cases) {
        const std::string path = (dir_ / c.file).string();
        WriteBytes(path, MakeUpdateFile(FirstGenProduct(3, "RK110"), Body(100, 4), ""));
        BatchRun batch(screen);
        batch.SetProduct(c.product);
        batch.SetUpdateKind(c.presetKind);
        EXPECT_EQ(batch.LoadUpdateImage(path), c.loads) << c.what;
        EXPECT_EQ(batch.ImageLength(), c.length) << c.what;
        if (c.loads) {
            EXPECT_EQ(batch.UpdateKind(), c.kind) << c.what;
        }
    }
    // An empty image would erase the handheld and write nothing: it is refused.
    const std::string empty = (dir_ / "empty.bin").string();
    WriteBytes(empty, {});
    BatchRun batch(screen);
    batch.SetProduct(FirstGenProduct(3, "RK110"));
    EXPECT_FALSE(batch.LoadUpdateImage(empty));
}

}  // namespace
}  // namespace kestrix::test
