/*
 * Tests how an update run settles on its outcome and reports it. UpgradePlan::For picks the image
 * kind, or a refusal text, from product, way and file. RunResult::OfTransfer turns a transfer's
 * outcome plus the cancel flag into a run result. DownloadRun and BatchRun are driven against
 * handhelds plugged through PortRunFixture, and their observers record each RunResult beside the
 * text shown with it. The runs call their observers from worker threads, so each observer guards
 * its records with its own mutex. The tests read those records only once the run has finished or
 * been waited on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "PortRunFixtures.h"
#include "core/shell/TraceLog.h"
#include "core/workflows/BatchRun.h"
#include "core/workflows/DownloadRun.h"
#include "core/workflows/UpgradePlan.h"

namespace kestrix::test {
namespace {

// The two refusals differ by one letter: in the cases the batch way gets the plural text and the
// multi-port way the singular one.
constexpr const char* kNoBatchUpgrades = "This device does not support batch upgrades!";
constexpr const char* kNoBatchUpgrade = "This device does not support batch upgrade!";

// Every front end asks this one rule; a product of each kind, every way, both files.
TEST(UpgradePlanTest, GivesTheKindOrTheRefusalForEveryProductWayAndFile) {
    // Products built with ProductRecord, differing in the numbers and names they are given; the
    // kKora product and the two following it carry the programmer and refusal cases.
    const DevTypeInfo reader = ProductRecord(3, 0, "RK110");
    const DevTypeInfo newGen = ProductRecord(20, 1, "VN300");
    const DevTypeInfo kora = ProductRecord(dev_type::kKora, 2, "KORA");
    const DevTypeInfo relative = ProductRecord(27, 2, "KORA27");
    const DevTypeInfo firstGenRelative = ProductRecord(13, 0, "PQ13");
    using W = UpgradeWay;
    using F = FileKind;
    using K = ImageKind;
    struct Case {
        const DevTypeInfo& product;
        UpgradeWay way;
        FileKind file;
        UpgradePlan plan;
    };
    // In the table, .aut gives Data except where refused. .bin gives Application for the first two
    // products, and Programmer for the other three by download. kKora also gets Programmer in
    // batch, while the 27 and 13 products are refused both batch and multi-port, the latter even
    // for .aut.
    const Case cases[] = {
        {reader, W::Download, F::Bin, {K::Application, ""}},
        {reader, W::Download, F::Aut, {K::Data, ""}},
        {reader, W::Batch, F::Bin, {K::Application, ""}},
        {reader, W::Batch, F::Aut, {K::Data, ""}},
        {reader, W::MultiPort, F::Bin, {K::Application, ""}},
        {reader, W::MultiPort, F::Aut, {K::Data, ""}},
        {newGen, W::Download, F::Bin, {K::Application, ""}},
        {newGen, W::Batch, F::Aut, {K::Data, ""}},
        {newGen, W::MultiPort, F::Aut, {K::Data, ""}},
        {kora, W::Download, F::Bin, {K::Programmer, ""}},
        {kora, W::Download, F::Aut, {K::Data, ""}},
        {kora, W::Batch, F::Bin, {K::Programmer, ""}},
        {kora, W::Batch, F::Aut, {K::Data, ""}},
        // The loader gives a programmer's listed image its own kind.
        {kora, W::MultiPort, F::Bin, {K::Application, ""}},
        {relative, W::Download, F::Bin, {K::Programmer, ""}},
        {relative, W::Download, F::Aut, {K::Data, ""}},
        {relative, W::Batch, F::Bin, {K::Application, kNoBatchUpgrades}},
        {relative, W::Batch, F::Aut, {K::Data, ""}},
        {relative, W::MultiPort, F::Bin, {K::Application, kNoBatchUpgrade}},
        {relative, W::MultiPort, F::Aut, {K::Application, kNoBatchUpgrade}},
        {firstGenRelative, W::Download, F::Bin, {K::Programmer, ""}},
        {firstGenRelative, W::Batch, F::Bin, {K::Application, kNoBatchUpgrades}},
        {firstGenRelative, W::MultiPort, F::Aut, {K::Application, kNoBatchUpgrade}},
    };
    for (const Case& c : cases) {
        const UpgradePlan plan = UpgradePlan::For(c.product, c.way, c.file);
        const std::string what = c.product.DevName + " way " +
                                 std::to_string(static_cast<int>(c.way)) + " file " +
                                 std::to_string(static_cast<int>(c.file));
        // Refused() must agree with a non-empty refusal text; the kind is compared only for plans
        // that are not refused.
        EXPECT_EQ(plan.Refused(), !c.plan.refusal.empty()) << what;
        EXPECT_EQ(plan.refusal, c.plan.refusal) << what;
        if (!plan.Refused()) {
            EXPECT_EQ(plan.kind, c.plan.kind) << what;
        }
    }
    // The numeric kinds run 0, 1, 2 for Application, Data and Programmer.
    EXPECT_EQ(UpdateKindNumber(ImageKind::Application), 0);
    EXPECT_EQ(UpdateKindNumber(ImageKind::Data), 1);
    EXPECT_EQ(UpdateKindNumber(ImageKind::Programmer), 2);
    // The extension match ignores case and only the last extension counts, so "aut.bin" is Bin; a
    // name with no extension falls back to Bin.
    EXPECT_EQ(FileKindOfName("sensor.aut"), FileKind::Aut);
    EXPECT_EQ(FileKindOfName("RK110.AUT"), FileKind::Aut);
    EXPECT_EQ(FileKindOfName("aut.bin"), FileKind::Bin);
    EXPECT_EQ(FileKindOfName("noextension"), FileKind::Bin);
}

// The mapping every run's transfer goes through: a run told to stop ends cancelled whatever
// step its cancel cut short (the block write it waited on fails under it), never failed; a
// finished transfer stays done; without a cancel a failed step stays failed, with its step
// and code kept for the history.
TEST(RunResultOfTransfer, ACancelledRunIsCancelledAtWhateverStepItStopped) {
    using namespace transfer_code;
    // Cancelled turns every unfinished step into Cancelled and leaves Done alone, while a
    // Cancelled step counts as Cancelled even without the flag.
    struct Case {
        TransferOutcome out;
        bool cancelled;
        RunOutcome outcome;
    } cases[] = {
        {{kDone, TransferStep::Done}, false, RunOutcome::Done},
        {{kDone, TransferStep::Done}, true, RunOutcome::Done},
        {{kFailed, TransferStep::Cancelled}, false, RunOutcome::Cancelled},
        {{kFailed, TransferStep::Cancelled}, true, RunOutcome::Cancelled},
        {{kBlockFailed, TransferStep::Blocks}, true, RunOutcome::Cancelled},
        {{kEraseFailed, TransferStep::Erase}, true, RunOutcome::Cancelled},
        {{kEndFailed, TransferStep::End}, true, RunOutcome::Cancelled},
        {{kBlockFailed, TransferStep::Blocks}, false, RunOutcome::Failed},
        {{kEraseFailed, TransferStep::Erase}, false, RunOutcome::Failed},
        {{kFailed, TransferStep::Identify}, false, RunOutcome::Failed},
        {{kCheckFailed, TransferStep::Check}, false, RunOutcome::Failed},
    };
    for (const Case& c : cases) {
        // Labels each failure with the step's number and whether the case was cancelled.
        SCOPED_TRACE(std::to_string(static_cast<int>(c.out.step)) +
                     (c.cancelled ? " cancelled" : ""));
        // Whatever the outcome, the stage is Transfer and the step and code are copied unchanged
        // into the result.
        const RunResult r = RunResult::OfTransfer(c.out, c.cancelled);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.stage, RunStage::Transfer);
        EXPECT_EQ(r.step, c.out.step);
        EXPECT_EQ(r.code, c.out.code);
    }
}

// What a download window would keep: each status, and the one result with its text.
class ResultScreen : public DownloadObserver {
  public:
    // Keeps every status text in order; the flag passed with it is not looked at.
    void OnStatus(const std::string& text, bool) override {
        std::lock_guard<std::mutex> lock(m);
        statuses.push_back(text);
    }
    void OnProgressRange(uint32_t) override {}
    void OnProgressStep() override {}
    // okAfterResult stays empty unless an "ok" caption is offered, and records whether exactly one
    // done result had arrived by then.
    void OnAction(const std::string& caption, bool) override {
        std::lock_guard<std::mutex> lock(m);
        // The "ok" is offered only once the result that confirms has been told.
        if (caption == "ok") okAfterResult = results.size() == 1 && results[0].first.IsDone();
    }
    void OnResult(const RunResult& result, const std::string& status) override {
        std::lock_guard<std::mutex> lock(m);
        results.emplace_back(result, status);
    }
    // Guards statuses, results and okAfterResult, which the run's worker fills while the test
    // thread later reads them.
    std::mutex m;
    std::vector<std::string> statuses;
    std::vector<std::pair<RunResult, std::string>> results;
    std::optional<bool> okAfterResult;
};

class RunResultTest : public PortRunFixture {
  protected:
    // Writes an update file with a 5000-byte body for the given product under the fixture's
    // directory and returns its path.
    std::string WriteImage(const DevTypeInfo& product, const std::string& name) {
        const std::string path = (dir_ / name).string();
        WriteBytes(path, MakeUpdateFile(product, Body(5000, 4), product.DevName));
        return path;
    }
    CTraceLog trace{CTraceLog::Clock{}, dir_.str()};
};

TEST_F(RunResultTest, ADownloadTellsItsObserverWhereItEndedWithItsText) {
    using transfer_code::kEraseFailed;
    using transfer_code::kFailed;
    using transfer_code::kPortNotOpened;
    struct Case {
        const char* what;
        const char* handheld;  // nullptr: none plugged in
        const char* faults;
        bool load;    // the image is read before Start
        bool cancel;  // cancelled before Start
        RunResult result;
        const char* text;
    };
    // The result carries its cause: the name another handheld gave, the status a refusal
    // carried.
    auto with = [](RunResult r, FailureCause cause) {
        r.cause = std::move(cause);
        return r;
    };
    // Each case plugs its handheld, or none, runs one download and checks the result, its status
    // text, what Act answers and what the observer was told. Only a cancelled run ends with an
    // empty text.
    const Case cases[] = {
        {"no handheld", nullptr, "", true, false,
         RunResult::FailedAt(RunStage::Connect, kPortNotOpened),
         "Communication failure, please exit."},
        {"done", "RK110", "", true, false, RunResult::Of(RunOutcome::Done), "Update done!"},
        {"no image", "RK110", "", false, false, RunResult::FailedAt(RunStage::File, kFailed),
         "Wrong file."},
        {"other model", "RK120", "", true, false,
         with(RunResult::FailedAt(RunStage::Transfer, kFailed, TransferStep::Identify),
              {{}, -1, 0, "RK120"}),
         "Wrong device."},
        {"erase refused", "RK110", "wrong:C2@0=8E,wrong:C2@1=8E,wrong:C2@2=8E", true, false,
         with(RunResult::FailedAt(RunStage::Transfer, kEraseFailed, TransferStep::Erase),
              {{LinkFault::Refused, 0x8E}, -1, 0, ""}),
         "Erase failure, please exit."},
        {"cancelled", "RK110", "", true, true, RunResult::Of(RunOutcome::Cancelled), ""},
    };
    // One image file is written once and read by every case that loads.
    const DevTypeInfo product = FirstGenProduct(3, "RK110");
    const std::string path = WriteImage(product, "fw.bin");
    for (const Case& c : cases) {
        // With no handheld plugged, the connect stage fails with kPortNotOpened.
        if (c.handheld) PlugReader(3, c.handheld, c.faults);
        ResultScreen screen;
        {
            DownloadRun run(screen);
            run.SetProduct(product);
            run.SetFileKind(ImageKind::Application);
            run.SetTraceLog(&trace);
            if (c.load) {
                ASSERT_TRUE(run.ReadFile(path)) << c.what;
            }
            // A cancel set before Start ends the run Cancelled instead of Done.
            if (c.cancel) run.SetCancel(1);
            run.Start();
            ASSERT_TRUE(run.WaitWorker(60000)) << c.what;
            EXPECT_EQ(run.Result(), c.result) << c.what;
            EXPECT_EQ(run.StatusText(), c.text) << c.what;
            // Act answers Confirmed only after a done result and Cancelled for every other ending.
            EXPECT_EQ(run.Act(), c.result.IsDone() ? DownloadRun::Outcome::Confirmed
                                                   : DownloadRun::Outcome::Cancelled)
                << c.what;
        }
        std::lock_guard<std::mutex> lock(screen.m);
        ASSERT_EQ(screen.results.size(), 1u) << c.what;
        EXPECT_EQ(screen.results[0].first, c.result) << c.what;
        // The text told with the result is the one on the status line then.
        EXPECT_EQ(screen.results[0].second, c.text) << c.what;
        if (c.result.IsDone()) {
            EXPECT_EQ(screen.okAfterResult, true);
        }
        // The plugged links are stopped and cleared, so the next case starts with no handheld left
        // from this one.
        for (auto& link : links_) link->Stop();
        links_.clear();
    }
}

// The batch rows' texts come with their meaning: the share written, and each connection's
// verdict or the pull that cut it short.
TEST_F(RunResultTest, BatchConnectionsEndWithTypedResultsBesideTheirTexts) {
    // Statuses are kept by port name rather than row index, because removing a row shifts the
    // indices; ports maps an index to its port as of each call.
    class Screen : public BatchObserver {
      public:
        void OnRowAdded(size_t, const std::string& port, const std::string&) override {
            std::lock_guard<std::mutex> lock(m);
            ports.push_back(port);
        }
        void OnRowStatus(size_t index, const RowStatus& status) override {
            std::lock_guard<std::mutex> lock(m);
            statuses[ports.at(index)].push_back(status);
        }
        void OnRowRemoved(size_t index) override {
            std::lock_guard<std::mutex> lock(m);
            ports.erase(ports.begin() + static_cast<std::ptrdiff_t>(index));
        }
        void OnMessage(const std::string&) override {}
        void OnCloseRequested() override {}
        void OnConnectionEnded(const std::string& port, const RunResult& result) override {
            std::lock_guard<std::mutex> lock(m);
            ended[port] = result;
            // Wakes the test, which waits until two connections have ended.
            cv.notify_all();
        }
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::string> ports;
        std::map<std::string, std::vector<RowStatus>> statuses;
        std::map<std::string, RunResult> ended;
    } screen;

    // COM3 is a plain reader, COM4 gets the same fault string as the download's erase case, and
    // COM5 is gated so its connection can be held open.
    PlugReader(3);
    PlugReader(4, "RK110", "wrong:C2@0=8E,wrong:C2@1=8E,wrong:C2@2=8E");
    auto held = PlugGated(5);
    const DevTypeInfo product = FirstGenProduct(3, "RK110");
    const std::string path = (dir_ / "fw.AUT").string();
    WriteBytes(path, MakeUpdateFile(product, Body(5000, 6), ""));
    BatchRun run(screen);
    run.SetUpdateKind(ImageKind::Data);
    run.SetProduct(product);
    ASSERT_TRUE(run.LoadUpdateImage(path));
    run.SetPortList(FixedPortList(PortRecords({3, 4, 5}, "RK110")));
    run.Open();
    // COM5's handheld must have arrived and the other two must have ended before COM5 is removed,
    // so the removal cuts a connection that is under way.
    ASSERT_TRUE(held->WaitArrived());
    ASSERT_TRUE(WaitUntil(screen.m, screen.cv, [&] { return screen.ended.size() == 2; }));
    run.RemovePort("COM5");
    // Releasing the gate lets COM5's held connection go on, but its port is already removed, so it
    // ends Pulled.
    held->Open(/*mute=*/true);
    ASSERT_TRUE(run.WaitIdle(60000));
    run.Close();
    // Asked before the screen's lock is taken: the run tells the screen under its own locks.
    const BatchRun::Tally tally = run.Counts();

    // Read under the screen's lock, since the run's threads wrote these maps under it.
    std::lock_guard<std::mutex> lock(screen.m);
    EXPECT_EQ(screen.ended["COM3"], RunResult::Of(RunOutcome::Done));
    RunResult refused =
        RunResult::FailedAt(RunStage::Transfer, transfer_code::kEraseFailed, TransferStep::Erase);
    refused.cause.answer = {LinkFault::Refused, 0x8E};
    EXPECT_EQ(screen.ended["COM4"], refused);
    EXPECT_EQ(screen.ended["COM5"].outcome, RunOutcome::Pulled);

    // COM3: every percentage told as a number with its text, then the verdict with its result.
    const std::vector<RowStatus>& done = screen.statuses["COM3"];
    ASSERT_FALSE(done.empty());
    // The text pads "OK" to a fixed column before the verdict, and the final status carries
    // percent -1.
    EXPECT_EQ(done.back(),
              (RowStatus{"OK               : Update done!", -1, RunResult::Of(RunOutcome::Done)}));
    // Every status before the last has no ended result. Those with a percent read "Upgrading...
    // N%" and rise strictly, reaching 100; negative percents are texts without a share and are
    // skipped.
    int last = 0;
    for (size_t i = 0; i + 1 < done.size(); ++i) {
        EXPECT_FALSE(done[i].result.Ended()) << done[i].text;
        if (done[i].percent < 0) continue;
        EXPECT_EQ(done[i].text, "Upgrading... " + std::to_string(done[i].percent) + "%");
        EXPECT_GT(done[i].percent, last);
        last = done[i].percent;
    }
    EXPECT_EQ(last, 100);
    EXPECT_EQ(screen.statuses["COM4"].back().text, "NG               : Erase failure");
    EXPECT_EQ(screen.statuses["COM4"].back().result, screen.ended["COM4"]);

    // One connection ended done (COM3), one failed (COM4) and one was cut short by its pull
    // (COM5).
    EXPECT_EQ(tally.ok, 1);
    EXPECT_EQ(tally.failed, 1);
    EXPECT_EQ(tally.cutShort, 1);
}

}  // namespace
}  // namespace kestrix::test
