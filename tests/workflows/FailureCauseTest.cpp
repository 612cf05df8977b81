// Every failure names its cause: the step, the block, what the handheld answered or that it
// went silent or away, carried in the run's result beside its unchanged status text; retries are
// told as they happen; a cancel says where the writing stopped.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "PortRunFixtures.h"
#include "core/shell/TraceLog.h"
#include "core/workflows/DownloadRun.h"
#include "core/workflows/PortJob.h"

namespace kestrix::test {
namespace {

// What a download window would keep: the status texts, the retries and the one result.
class CauseScreen : public DownloadObserver {
  public:
    void OnStatus(const std::string& text, bool) override {
        std::lock_guard<std::mutex> lock(m);
        statuses.push_back(text);
    }
    void OnProgressRange(uint32_t) override {}
    void OnProgressStep() override {
        std::lock_guard<std::mutex> lock(m);
        ++steps;
        if (onStep) onStep(steps);
    }
    void OnAction(const std::string& caption, bool) override {
        std::lock_guard<std::mutex> lock(m);
        captions.push_back(caption);
    }
    void OnRetry(const RetryNote& note) override {
        std::lock_guard<std::mutex> lock(m);
        retries.push_back(RetryText(note));
    }
    std::mutex m;
    std::vector<std::string> statuses, captions, retries;
    int steps = 0;
    std::function<void(int)> onStep;
};

class FailureCauseTest : public PortRunFixture {
  protected:
    std::string WriteImage(const DevTypeInfo& product) {
        const std::string path = (dir_ / (product.DevName + ".bin")).string();
        WriteBytes(path, MakeUpdateFile(product, Body(5000, 9), product.DevName));
        return path;
    }
    CTraceLog trace{CTraceLog::Clock{}, dir_.str()};
};

// One table for the single-device run: the fault the handheld was given, the status text the
// run shows (unchanged), and the cause its result carries, in the words every front end shares.
TEST_F(FailureCauseTest, EachFaultEndsWithItsStepBlockAndAnswer) {
    const DevTypeInfo reader = FirstGenProduct(3, "RK110");
    const DevTypeInfo loader = ProductRecord(20, 1, "PQ370");
    struct Case {
        const char* what;
        const DevTypeInfo& product;
        const char* name;  // the name the handheld gives
        const char* faults;
        const char* status;  // the system's text, as before
        TransferStep step;
        FailureCause cause;
        const char* words;
        std::vector<std::string> retries;
    };
    const Case cases[] = {
        {"new generation: silent from block 2",
         loader,
         "PQ370|1",
         "silent-from-block:1",
         "Communication failure, please exit.",
         TransferStep::Blocks,
         {{LinkFault::Silent, -1}, 1, 3, ""},
         "block 2 of 3: no answer from the handheld",
         {"block 2 of 3: no answer, trying again 2/3",
          "block 2 of 3: no answer, trying again 3/3"}},
        {"new generation: block 2 refused",
         loader,
         "PQ370|1",
         "refuse:2C@1=85",
         "Communication failure, please exit.",
         TransferStep::Blocks,
         {{LinkFault::Refused, 0x85}, 1, 3, ""},
         "block 2 of 3: the handheld refused it (status 0x85)",
         {}},
        {"new generation: pulled after block 1",
         loader,
         "PQ370|1",
         "unplug-after-block:0",
         "Communication failure, please exit.",
         TransferStep::Blocks,
         {{LinkFault::PortGone, -1}, 1, 3, ""},
         "block 2 of 3: the port went away (unplugged or lost)",
         {"block 2 of 3: port gone, trying again 2/3",
          "block 2 of 3: port gone, trying again 3/3"}},
        {"new generation: erase refused",
         loader,
         "PQ370|1",
         "refuse:2A@0=81",
         "Erase failure, please exit.",
         TransferStep::Erase,
         {{LinkFault::Refused, 0x81}, -1, 0, ""},
         "erase: the handheld refused it (status 0x81)",
         {}},
        {"new generation: time stamp unanswered",
         loader,
         "PQ370|1",
         "drop:24@0,drop:24@1,drop:24@2",
         "Communication failure, please exit.",
         TransferStep::TimeStamp,
         {{LinkFault::Silent, -1}, -1, 0, ""},
         "time stamp: no answer from the handheld",
         {"time stamp: no answer, trying again 2/3", "time stamp: no answer, trying again 3/3"}},
        {"first generation: block 2 header with a wrong status",
         reader,
         "RK110",
         "wrong:C1@1=83,wrong:C1@2=83,wrong:C1@3=83",
         "Communication failure, please exit.",
         TransferStep::Blocks,
         {{LinkFault::Refused, 0x83}, 1, 3, ""},
         "block 2 of 3: the handheld refused it (status 0x83)",
         {"block 2 of 3: refused (status 0x83), trying again 2/3",
          "block 2 of 3: refused (status 0x83), trying again 3/3"}},
        {"first generation: another handheld",
         reader,
         "RK120",
         "",
         "Wrong device.",
         TransferStep::Identify,
         {{}, -1, 0, "RK120"},
         "identification: the handheld reports RK120",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Faults faults = ParseFaults(c.faults);
        if (c.product.USBType == ProtocolKind::FirstGeneration) {
            Plug(std::make_shared<sim::FirstGenDevice>(sim::FirstGenDevice::Options{c.name, 0},
                                                       faults),
                 3);
        } else {
            sim::NewGenDevice::Options o;
            o.ident = c.name;
            Plug(std::make_shared<sim::NewGenDevice>(o, faults), 3);
        }
        CauseScreen screen;
        {
            DownloadRun run(screen);
            run.SetProduct(c.product);
            run.SetFileKind(ImageKind::Application);
            run.SetTraceLog(&trace);
            ASSERT_TRUE(run.ReadFile(WriteImage(c.product)));
            run.Start();
            ASSERT_TRUE(run.WaitWorker(120000));
            const RunResult result = run.Result();
            EXPECT_EQ(result.outcome, RunOutcome::Failed);
            EXPECT_EQ(run.StatusText(), c.status);
            EXPECT_EQ(result.step, c.step);
            EXPECT_EQ(result.cause, c.cause);
            EXPECT_EQ(CauseText(result), c.words);
            // A run that has ended offers to close, never to cancel.
            EXPECT_EQ(run.ActionCaption(), "ok");
            EXPECT_EQ(run.Act(), DownloadRun::Outcome::Cancelled);
        }
        std::lock_guard<std::mutex> lock(screen.m);
        EXPECT_EQ(screen.retries, c.retries);
        for (auto& link : links_) link->Stop();
        links_.clear();
    }
}

// The multi-port and batch runs check after a failed block: the check's failure gives the
// verdict, and the cause still names the block that failed first.
TEST_F(FailureCauseTest, APortRunNamesTheFailedBlockBeforeItsCheck) {
    const DevTypeInfo loader = ProductRecord(20, 1, "PQ370");
    sim::NewGenDevice::Options o;
    o.ident = "PQ370|1";
    Plug(std::make_shared<sim::NewGenDevice>(o, ParseFaults("silent-from-block:2")), 4);
    ActiveDevices active;
    PortJobHost host{active, CancelToken(), [](const RowStatus&) {}, {}, {}};
    const RunResult result =
        RunPortJob(loader, "COM4", 0, MakeUpdateFile(loader, Body(5000, 9), "PQ370"), host);
    EXPECT_EQ(result.code, transfer_code::kCheckFailed);
    EXPECT_EQ(result.step, TransferStep::Check);
    EXPECT_EQ(result.cause.block, 2);
    EXPECT_EQ(result.cause.answer.fault, LinkFault::Silent);
    EXPECT_EQ(CauseText(result),
              "block 3 of 3: no answer from the handheld; the image check then failed");
}

// A cancel during the writing ends the run cancelled, at the block it came before; the
// attempt's record says so in place of the status shown then.
TEST_F(FailureCauseTest, ACancelMidWriteSaysAtWhichBlock) {
    const DevTypeInfo loader = ProductRecord(20, 1, "PQ370");
    Plug(NewGenSim("PQ370|1"), 3);
    CauseScreen screen;
    DownloadRun run(screen);
    // The cancel comes as the first block has been stored: the second is never sent.
    screen.onStep = [&run](int steps) {
        if (steps == 1) run.SetCancel(1);
    };
    run.SetProduct(loader);
    run.SetFileKind(ImageKind::Application);
    run.SetTraceLog(&trace);
    ASSERT_TRUE(run.ReadFile(WriteImage(loader)));
    run.Start();
    ASSERT_TRUE(run.WaitWorker(120000));
    const RunResult result = run.Result();
    EXPECT_EQ(result.outcome, RunOutcome::Cancelled);
    EXPECT_EQ(result.cause.block, 1);
    EXPECT_EQ(result.cause.blocks, 3u);
    EXPECT_EQ(CancelledText(result), "cancelled at block 2 of 3");
    EXPECT_EQ(CauseText(result), "cancelled at block 2 of 3");
    EXPECT_TRUE(LeftWithoutFirmware(result));
}

// The words of results that need no handheld: the connection's failures, a cancel before the
// erase, a pull, and a run that is done or still at work (nothing to say).
TEST(FailureCauseWords, ResultsWithoutAHandheldAreWordedToo) {
    RunResult notFound = RunResult::FailedAt(RunStage::Connect, transfer_code::kPortNotOpened);
    RunResult otherModel =
        RunResult::FailedAt(RunStage::Connect, transfer_code::kFailed, TransferStep::Identify);
    RunResult cancelledEarly = RunResult::Of(RunOutcome::Cancelled);
    RunResult pulled = RunResult::Of(RunOutcome::Pulled);
    pulled.step = TransferStep::Blocks;
    pulled.cause = {{LinkFault::Silent, -1}, 4, 9, ""};
    RunResult afterBlocks = RunResult::Of(RunOutcome::Cancelled);
    afterBlocks.cause = {{}, 9, 9, ""};
    struct Case {
        RunResult result;
        const char* words;
        bool erased;
    };
    const Case cases[] = {
        {notFound, "no handheld answered, or its port would not open", false},
        {otherModel, "another handheld answered", false},
        {RunResult::FailedAt(RunStage::File, transfer_code::kFailed), "the update file was refused",
         false},
        {cancelledEarly, "cancelled before the erase", false},
        {pulled, "block 5 of 9: the port went away (unplugged or lost)", true},
        {afterBlocks, "cancelled after the last block, before the end of the upgrade", true},
        {RunResult::Of(RunOutcome::Done), "", false},
        {RunResult{}, "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CauseText(c.result), c.words);
        EXPECT_EQ(LeftWithoutFirmware(c.result), c.erased) << c.words;
    }
}

}  // namespace
}  // namespace kestrix::test
