// The captures under tests/data/captures, recorded from our simulated handhelds, run through
// today's code: replayed, the run ends with the recorded verdict and never departs from the
// recording; decoded, every frame is named in its family's terms, and the summary judges each
// port as the run itself judged it.
//
// KESTRIX_RECORD_CAPTURES=1 records them afresh (test CaptureFixtureTest.Record).

#include <cstdlib>
#include <filesystem>

#include "CaptureTestSupport.h"
#include "core/history/UpgradeRecord.h"
#include "core/packages/Sha256.h"

namespace kestrix::test {
namespace {

// Each capture: how it was recorded (the family and the simulator's faults), the verdict its
// run showed, and what capture summary makes of it (outcome, where it stopped). Every family
// has a clean upgrade, a pulled cable (but the programmer, below), a refusal, a split reply
// and a silence.
struct Fixture {
    const char* file;
    const char* family;
    const char* faults;
    const char* verdict;
    const char* outcome;
    const char* stoppedAt;
};

const Fixture kFixtures[] = {
    {"firstgen-clean.jsonl", "firstgen", "", "Update done!", "done", "step end"},
    // The loader may leave the end unanswered; the run reads nothing into that.
    {"firstgen-end-unanswered.jsonl", "firstgen", "drop:C3@0", "Update done!", "done", "step end"},
    {"firstgen-pulled.jsonl", "firstgen", "unplug-after-block:0",
     "Communication failure, please exit.", "pulled", "step write: the handheld went away"},
    {"firstgen-erase-refused.jsonl", "firstgen", "wrong:C2@0=90,wrong:C2@1=90,wrong:C2@2=90",
     "Erase failure, please exit.", "failed",
     "step erase: unexpected status 0x90 (not a status of this loader) where 0x83 (erase done) "
     "was due"},
    {"firstgen-split-reply.jsonl", "firstgen", "split:C2@0=30", "Update done!", "done", "step end"},
    {"firstgen-silent.jsonl", "firstgen", "silent-from-block:1",
     "Communication failure, please exit.", "failed",
     "step write: no reply: silence ran into the 2000 ms time-out"},
    {"newgen-clean.jsonl", "newgen", "", "Update done!", "done", "step end"},
    {"newgen-pulled.jsonl", "newgen", "unplug-after-block:0", "Communication failure, please exit.",
     "pulled", "step write: the handheld went away"},
    {"newgen-erase-refused.jsonl", "newgen", "refuse:2A@0=81,refuse:2A@1=81,refuse:2A@2=81",
     "Erase failure, please exit.", "failed", "step erase: unexpected status 0x81 (refused)"},
    {"newgen-split-reply.jsonl", "newgen", "split:2C@0=30", "Update done!", "done", "step end"},
    {"newgen-silent.jsonl", "newgen", "silent-from-block:1", "Communication failure, please exit.",
     "failed", "step write: no reply: silence ran into the 1500 ms time-out"},
    {"programmer-clean.jsonl", "programmer", "", "Update done!", "done", "step restart"},
    // No programmer pulled mid-write: its writes that fail after the pull, and the hang-up,
    // reach no capture, so neither the summary nor a replay could tell the pull.
    {"programmer-erase-refused.jsonl", "programmer", "refuse:2A@0=81,refuse:2A@1=81,refuse:2A@2=81",
     "Erase failure, please exit.", "failed", "step erase: unexpected status 0x81 (refused)"},
    {"programmer-split-reply.jsonl", "programmer", "split:2C@0=30", "Update done!", "done",
     "step restart"},
    {"programmer-silent.jsonl", "programmer", "drop:2D@0,drop:2D@1,drop:2D@2",
     "Communication failure, please exit.", "failed",
     "step end: no reply: silence ran into the 1000 ms time-out"},
};

// The run's typed result as "outcome at step", the step in the decoder's words ("write" for the
// blocks, "upgrade mode" for entering it).
std::string RunsOwnVerdict(const RunResult& result) {
    std::string step = history::StepName(result);
    if (step == "blocks") step = "write";
    if (step == "enter") step = "upgrade mode";
    std::string out = history::OutcomeName(history::OutcomeOf(result));
    if (!result.IsDone() && !step.empty()) out += " at " + step;
    return out;
}

// Whether a capture's summary of its port agrees with the run's own result: done only where
// the run was done, a failure where it failed and at its step. Where the capture saw the
// handheld go (pulled) or the exchange stop within a step (cut short: a programmer pulled
// leaves no hang-up, its writes fail unrecorded), the run ended without its "done" at that step.
bool Agrees(const capture::PortSummary& s, const RunResult& result) {
    const std::string run = RunsOwnVerdict(result);
    if (s.outcome == "done") return run == "done";
    const std::string step = s.stoppedAt.substr(5, s.stoppedAt.find(':') - 5);
    if (s.outcome == "failed") return run == "failed at " + step;
    if (s.outcome == "pulled" || s.outcome == "cut short")
        return run == "failed at " + step || run == "pulled at " + step;
    return false;
}

std::filesystem::path Folder() {
    return std::filesystem::path(__FILE__).parent_path().parent_path() / "data" / "captures";
}

const Bytes& Image() {
    static const Bytes body = Body(3000, 3);
    return body;
}

class CaptureFixtureTest : public CaptureReplayTest {};

TEST_F(CaptureFixtureTest, Record) {
    if (!std::getenv("KESTRIX_RECORD_CAPTURES")) GTEST_SKIP() << "recording not asked for";
    for (const Fixture& x : kFixtures) {
        const Family& f = FamilyNamed(x.family);
        const std::string file = WriteImage(f, Image(), "fw.bin");
        std::string status;
        RunResult result;
        capture::Header header;
        header.product = f.product.DevName;
        header.command = "upgrade";
        ASSERT_TRUE(capture::DescribeFile(file, header));
        const std::string path = Capturing(
            x.file,
            [&] {
                Plug(f.make(x.faults), 3);
                status = Upgrade(f, file, {}, &result);
                Unplug();
            },
            false, header);
        EXPECT_EQ(status, x.verdict) << x.file;
        const auto summary = capture::Summarize(Read(path));
        ASSERT_EQ(summary.size(), 1u) << x.file;
        EXPECT_TRUE(Agrees(summary[0], result))
            << x.file << ": " << summary[0].outcome << ", " << summary[0].stoppedAt << " / "
            << RunsOwnVerdict(result);
        std::filesystem::copy_file(path, Folder() / x.file,
                                   std::filesystem::copy_options::overwrite_existing);
    }
}

TEST_F(CaptureFixtureTest, ReplayedTheyEndWithTheRecordedVerdict) {
    for (const Fixture& x : kFixtures) {
        SCOPED_TRACE(x.file);
        const Family& f = FamilyNamed(x.family);
        const capture::CaptureFile capture = Read((Folder() / x.file).string());
        const std::string file = WriteImage(f, Image(), "fw.bin");
        EXPECT_EQ(capture.header.fileSha256,
                  Sha256::HexOf(MakeUpdateFile(f.product, Image(), f.product.DevName)));
        auto replay = Replay(capture);
        ASSERT_TRUE(replay);
        Plug(replay, 3);
        RunResult result;
        EXPECT_EQ(Upgrade(f, file, {}, &result), x.verdict);
        Unplug();
        EXPECT_FALSE(replay->Departed()) << replay->Summary();
        EXPECT_TRUE(replay->Complete()) << replay->Summary();
        // The capture's summary judges the port as the run did: done only where the run was
        // done, and a failure at the step the run failed at.
        const auto summary = capture::Summarize(capture);
        ASSERT_EQ(summary.size(), 1u);
        EXPECT_TRUE(Agrees(summary[0], result))
            << summary[0].outcome << ", " << summary[0].stoppedAt << " / "
            << RunsOwnVerdict(result);
    }
}

// A row as the golden tables below write it: direction, frame, step, what it is, and the first
// error marked.
std::string Golden(const DecodedRow& r) {
    std::string line = r.kind == DecodedRow::Kind::HostFrame ? "-> "
                       : r.kind == DecodedRow::Kind::Reply   ? "<- "
                                                             : "-- ";
    if (r.frame) line += "#" + std::to_string(r.frame) + " ";
    if (!r.step.empty()) line += r.step + " ";
    line += r.name;
    if (!r.errors.empty()) line += " !! " + r.errors.front();
    return line;
}

TEST_F(CaptureFixtureTest, ShowDecodesEveryFrameAndSummaryTellsTheOutcome) {
    for (const Fixture& x : kFixtures) {
        SCOPED_TRACE(x.file);
        const capture::CaptureFile capture = Read((Folder() / x.file).string());
        size_t frames = 0;
        for (const DecodedRow& r : capture::Decode(capture)) {
            EXPECT_FALSE(r.unknown) << Golden(r);
            EXPECT_NE(r.name, "unasked") << Golden(r);
            if (r.kind == DecodedRow::Kind::HostFrame) ++frames;
        }
        EXPECT_GE(frames, 4u);
        const auto summary = capture::Summarize(capture);
        ASSERT_EQ(summary.size(), 1u);
        EXPECT_EQ(summary[0].port, "COM3");
        EXPECT_EQ(summary[0].outcome, x.outcome);
        EXPECT_EQ(summary[0].stoppedAt, x.stoppedAt);
        // A run that was done had nothing wrong in it to mark.
        if (std::string(x.outcome) == "done") {
            EXPECT_EQ(summary[0].errors, 0u);
        }
    }
}

// A clean first-generation upgrade of two blocks, row by row; the loader answers its end or not.
std::vector<std::string> FirstGenClean(bool endAnswered) {
    std::vector<std::string> rows = {
        "-- open",
        "-> #1 identify ReadDevName",
        "<- #1 identify name",
        "-> #2 upgrade mode EnterUpgradeMode",
        "<- #2 upgrade mode upgrade mode entered",
        "-> #3 erase EraseFlash",
        "<- #3 erase erase done",
        "-> #4 write WriteFlashBlock header",
        "<- #4 write block header accepted",
        "-> #5 write WriteFlashBlock data",
        "<- #5 write block data stored",
        "-> #6 write WriteFlashBlock header",
        "<- #6 write block header accepted",
        "-> #7 write WriteFlashBlock data",
        "<- #7 write block data stored",
        "-> #8 end EndUpgrade",
    };
    if (endAnswered) rows.push_back("<- #8 end status, not examined");
    rows.push_back("-- close");
    return rows;
}

TEST_F(CaptureFixtureTest, GoldenFrames) {
    struct Case {
        const char* file;
        std::vector<std::string> rows;
    } cases[] = {
        {"firstgen-clean.jsonl", FirstGenClean(true)},
        // The same upgrade, its end unanswered: nothing is marked for it.
        {"firstgen-end-unanswered.jsonl", FirstGenClean(false)},
        {"newgen-erase-refused.jsonl",
         {
             "-- open",
             "-> #1 identify ReadDevIdent",
             "<- #1 identify data",
             "-> #2 time stamp SendTimeStamp",
             "<- #2 time stamp accepted",
             "-> #3 region table ReadRegionTable",
             "<- #3 region table data",
             "-> #4 erase EraseFlash",
             "<- #4 erase refused !! unexpected status 0x81 (refused)",
             "-- close",
         }},
        // Pulled once the first block was stored: the rows of a clean upgrade up to there.
        {"firstgen-pulled.jsonl",
         [] {
             std::vector<std::string> rows = FirstGenClean(true);
             rows.resize(11);
             rows.insert(rows.end(),
                         {"-> #6 write WriteFlashBlock header !! no reply before the port's hangup",
                          "-- hangup !! the handheld went away", "-- close"});
             return rows;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const capture::CaptureFile capture = Read((Folder() / c.file).string());
        std::vector<std::string> rows;
        for (const DecodedRow& r : capture::Decode(capture)) rows.push_back(Golden(r));
        std::string all;
        for (const auto& r : rows) all += "        \"" + r + "\",\n";
        EXPECT_EQ(rows, c.rows) << all;
    }
}

}  // namespace
}  // namespace kestrix::test
