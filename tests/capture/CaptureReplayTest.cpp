// Captures of real runs against our simulated handhelds, replayed through today's code: the
// same verdict, no departure; a host that sends something else is caught at its first frame.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "CaptureTestSupport.h"

namespace kestrix::test {
namespace {

// The first block frame in which two captures of a port differ, by what the decoder makes of
// it (a block's address, index and sum): found apart from the replay's own comparison. Only
// the block transfer is compared, since the waits before it may take other numbers of tries.
size_t FirstDifferingFrame(const capture::CaptureFile& a, const capture::CaptureFile& b) {
    auto frames = [](const capture::CaptureFile& c) {
        std::vector<DecodedRow> out;
        for (const DecodedRow& r : capture::Decode(c, "COM3"))
            if (r.kind == DecodedRow::Kind::HostFrame && r.step == "write") out.push_back(r);
        return out;
    };
    const auto x = frames(a), y = frames(b);
    for (size_t i = 0; i < std::min(x.size(), y.size()); ++i)
        if (x[i].name != y[i].name || x[i].length != y[i].length || x[i].detail != y[i].detail)
            return x[i].frame;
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

        // One byte of the image changed: the frame of its block is the first to depart (which
        // one, a capture of the changed upgrade tells).
        body[2500] ^= 0x5A;
        const std::string changed = WriteImage(f, body, "changed.bin");
        const std::string changedPath = Capturing(std::string(f.name) + "-changed.capture", [&] {
            Plug(f.make(""), 3);
            EXPECT_EQ(Upgrade(f, changed), "Update done!");
            Unplug();
        });
        const size_t departing = FirstDifferingFrame(capture, Read(changedPath));
        EXPECT_GT(departing, 0u);
        auto strict = Replay(capture);
        ASSERT_TRUE(strict);
        Plug(strict, 3);
        const std::string status =
            Upgrade(f, changed, [&] { return strict->Departed().has_value(); });
        Unplug();
        ASSERT_TRUE(strict->Departed()) << strict->Summary() << " / " << status;
        EXPECT_EQ(strict->Departed()->frame, departing) << strict->Summary();
        body[2500] ^= 0x5A;

        // Two bytes swapped inside the first block: its length and its sum stay as recorded,
        // so only the SHA-256 of the elided body can tell, at the first frame that carries one.
        size_t at = 100;
        while (body[at] == body[at + 1]) ++at;
        std::swap(body[at], body[at + 1]);
        const std::string swapped = WriteImage(f, body, "swapped.bin");
        size_t firstBody = 0;
        for (const DecodedRow& r : capture::Decode(capture, "COM3"))
            if (!firstBody && r.kind == DecodedRow::Kind::HostFrame &&
                r.detail.find("image body elided") != std::string::npos)
                firstBody = r.frame;
        ASSERT_GT(firstBody, 0u);
        auto digest = Replay(capture);
        ASSERT_TRUE(digest);
        Plug(digest, 3);
        Upgrade(f, swapped, [&] { return digest->Departed().has_value(); });
        Unplug();
        ASSERT_TRUE(digest->Departed()) << digest->Summary();
        EXPECT_EQ(digest->Departed()->frame, firstBody) << digest->Summary();
        EXPECT_NE(digest->Summary().find("is not the recorded one: SHA-256"), std::string::npos)
            << digest->Summary();
        std::swap(body[at], body[at + 1]);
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
    // Read back whole: the image's bytes are no expansion a capture is refused for.
    EXPECT_EQ(Read(kept).records.empty(), false);
    std::ifstream keptIn(kept, std::ios::binary);
    const std::string keptText((std::istreambuf_iterator<char>(keptIn)),
                               std::istreambuf_iterator<char>());
    EXPECT_NE(keptText.find(capture::Hex(&body[4096], 64)), std::string::npos);

    // A first-generation block takes two frames and two replies: its capture is larger, still
    // a small part of the image.
    const Family& first = FamilyNamed("firstgen");
    const std::string firstFile = WriteImage(first, body, "first.bin");
    const std::string firstPath = Capturing("first.capture", [&] {
        Plug(first.make(""), 3);
        EXPECT_EQ(Upgrade(first, firstFile), "Update done!");
        Unplug();
    });
    const auto firstSize = std::filesystem::file_size(firstPath);
    EXPECT_LT(firstSize, body.size() / 10);
    std::printf("the capture of a 1 MiB first-generation upgrade: %llu bytes\n",
                static_cast<unsigned long long>(firstSize));
}

}  // namespace
}  // namespace kestrix::test
