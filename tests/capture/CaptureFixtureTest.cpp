// The captures under tests/data/captures, recorded from our simulated handhelds, run through
// today's code: replayed, the run ends with the recorded verdict and never departs from the
// recording; decoded, every frame is named in its family's terms.
//
// KESTRIX_RECORD_CAPTURES=1 records them afresh (test CaptureFixtureTest.Record).

#include <cstdlib>
#include <filesystem>

#include "CaptureTestSupport.h"
#include "core/packages/Sha256.h"

namespace kestrix::test {
namespace {

// Each capture: how it was recorded (the family and the simulator's faults), the verdict its
// run showed, and what capture summary makes of it (outcome, where it stopped).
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
    {"newgen-clean.jsonl", "newgen", "", "Update done!", "done", "step end"},
    {"programmer-clean.jsonl", "programmer", "", "Update done!", "done", "step restart"},
    {"firstgen-pulled.jsonl", "firstgen", "unplug-after-block:0",
     "Communication failure, please exit.", "pulled", "step write: the handheld went away"},
    {"newgen-erase-refused.jsonl", "newgen", "refuse:2A@0=81,refuse:2A@1=81,refuse:2A@2=81",
     "Erase failure, please exit.", "failed", "step erase: unexpected status 0x81 (refused)"},
    {"firstgen-split-reply.jsonl", "firstgen", "split:C2@0=30", "Update done!", "done", "step end"},
};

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
        capture::Header header;
        header.product = f.product.DevName;
        header.command = "upgrade";
        ASSERT_TRUE(capture::DescribeFile(file, header));
        const std::string path = Capturing(
            x.file,
            [&] {
                Plug(f.make(x.faults), 3);
                status = Upgrade(f, file);
                Unplug();
            },
            false, header);
        EXPECT_EQ(status, x.verdict) << x.file;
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
        EXPECT_EQ(Upgrade(f, file), x.verdict);
        Unplug();
        EXPECT_FALSE(replay->Departed()) << replay->Summary();
        EXPECT_TRUE(replay->Complete()) << replay->Summary();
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
    }
}

TEST_F(CaptureFixtureTest, GoldenFrames) {
    struct Case {
        const char* file;
        std::vector<std::string> rows;
    } cases[] = {
        {"firstgen-clean.jsonl",
         {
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
             "<- #8 end status, not examined",
             "-- close",
         }},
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
        {"firstgen-pulled.jsonl",
         {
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
             "-> #6 write WriteFlashBlock header !! no reply before the port's hangup",
             "-- hangup !! the handheld went away",
             "-- close",
         }},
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
