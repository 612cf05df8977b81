// Captures of real runs against our simulated handhelds, replayed through today's code: the
// same verdict, no departure; a host that sends something else is caught at its first frame.

#include <fstream>
#include <random>

#include "CaptureTestSupport.h"

namespace kestrix::test {
namespace {

// The host frame of a capture that carries the image's block `index` (its data).
size_t BlockFrame(const capture::CaptureFile& file, uint32_t index) {
    const std::string wanted = "block " + std::to_string(index) + ",";
    for (const DecodedRow& r : capture::Decode(file, "COM3"))
        if (r.kind == DecodedRow::Kind::HostFrame && r.step == "write" &&
            r.name != "WriteFlashBlock header" && r.detail.find(wanted) != std::string::npos)
            return r.frame;
    return 0;
}

TEST_F(CaptureReplayTest, EachFamilyReplaysItsUpgradeAndNamesTheFirstFrameThatDeparts) {
    for (const Family& f : Families()) {
        SCOPED_TRACE(f.name);
        Bytes body = Body(5000, 5);
        const std::string file = WriteImage(f, body, "fw.bin");
        std::string recorded;
        const std::string path = Capturing(std::string(f.name) + ".capture", [&] {
            Plug(f.make(""), 3);
            recorded = Upgrade(f, file);
            Unplug();
        });
        EXPECT_EQ(recorded, "Update done!");
        const capture::CaptureFile capture = Read(path);

        // The same host against the recording: the same verdict, every frame as recorded.
        auto replay = Replay(capture);
        ASSERT_TRUE(replay);
        Plug(replay, 3);
        EXPECT_EQ(Upgrade(f, file), recorded);
        EXPECT_FALSE(replay->Departed()) << replay->Summary();
        EXPECT_TRUE(replay->Complete()) << replay->Summary();
        Unplug();

        // One byte of the image changed: the frame of its block is the first to depart.
        const uint32_t block = 2500 / (f.kind == ImageKind::Programmer ? 128 : 2048);
        body[2500] ^= 0x5A;
        const std::string changed = WriteImage(f, body, "changed.bin");
        auto strict = Replay(capture);
        ASSERT_TRUE(strict);
        Plug(strict, 3);
        const std::string status =
            Upgrade(f, changed, [&] { return strict->Departed().has_value(); });
        Unplug();
        ASSERT_TRUE(strict->Departed()) << strict->Summary() << " / " << status;
        EXPECT_EQ(strict->Departed()->frame, BlockFrame(capture, block)) << strict->Summary();
        body[2500] ^= 0x5A;
    }
}

// The images are the maker's: a capture that elides them holds none of their bytes and stays
// small beside them.
TEST_F(CaptureReplayTest, ACaptureWithElidedImagesHoldsNoByteOfTheImage) {
    const Family& f = FamilyNamed("newgen");
    Bytes body(1 << 20);
    std::mt19937 random(7);
    for (uint8_t& b : body) b = static_cast<uint8_t>(random());
    const std::string file = WriteImage(f, body, "big.bin");
    const std::string path = Capturing("big.capture", [&] {
        Plug(f.make(""), 3);
        EXPECT_EQ(Upgrade(f, file), "Update done!");
        Unplug();
    });
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_LT(text.size(), body.size() / 20);
    for (size_t at = 0; at + 8 <= body.size(); at += 8)
        ASSERT_EQ(text.find(capture::Hex(&body[at], 8)), std::string::npos) << "image byte " << at;
    // Kept on request: then the image is there.
    const std::string kept = Capturing(
        "kept.capture",
        [&] {
            Plug(f.make(""), 3);
            EXPECT_EQ(Upgrade(f, file), "Update done!");
            Unplug();
        },
        true);
    std::ifstream keptIn(kept, std::ios::binary);
    const std::string keptText((std::istreambuf_iterator<char>(keptIn)),
                               std::istreambuf_iterator<char>());
    EXPECT_NE(keptText.find(capture::Hex(&body[4096], 64)), std::string::npos);
}

}  // namespace
}  // namespace kestrix::test
