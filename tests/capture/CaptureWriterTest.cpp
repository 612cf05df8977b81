// The capture writer's bounded queue: a device never waits for the file, so what does not fit
// is left out, and the capture says so where it happened.

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "TempDir.h"
#include "core/capture/CaptureDecoder.h"
#include "core/capture/CaptureWriter.h"

namespace kestrix::test {
namespace {

using capture::Record;

TEST(CaptureWriterTest, WhatDoesNotFitTheQueueIsRecordedAsLost) {
    TempDir dir;
    const std::string path = (dir / "small.jsonl").string();
    std::string error;
    // Room for the small pieces, not for the big one (each record also counts its keeping).
    auto writer = capture::CaptureWriter::Create(
        path, capture::CaptureWriter::Options{.queueLimitBytes = 1024}, &error);
    ASSERT_TRUE(writer) << error;
    writer->SetHeader(capture::Header{});
    const std::vector<uint8_t> small{0x55, 0xAA, 0x01}, big(2000, 0x42);
    writer->Event(1, "COM3", capture::PortEvent::Open, "firstgen", 115200);
    writer->Bytes(2, "COM3", true, small.data(), 3, {});
    writer->Bytes(3, "COM3", true, big.data(), 2000, {});
    writer->Bytes(4, "COM3", false, small.data(), 3, {});
    writer->Begin();
    ASSERT_TRUE(writer->Finish());

    const auto file = capture::CaptureFile::Read(path, &error);
    ASSERT_TRUE(file) << error;
    std::vector<Record::Kind> kinds;
    uint64_t lostRecords = 0, lostBytes = 0, bytesKept = 0;
    for (const Record& r : file->records) {
        kinds.push_back(r.kind);
        if (r.kind == Record::Kind::Lost) {
            lostRecords += r.lostRecords;
            lostBytes += r.lostBytes;
        }
        if (r.kind == Record::Kind::Bytes) bytesKept += r.bytes.size();
    }
    EXPECT_EQ(lostRecords, 1u);
    EXPECT_GE(lostBytes, 2000u);
    EXPECT_EQ(bytesKept, 6u) << "both small pieces kept, the big one left out";
    EXPECT_EQ(kinds.back(), Record::Kind::Lost);

    // Reading it back, the loss is marked where it stands.
    bool marked = false;
    for (const capture::DecodedRow& r : capture::Decode(*file))
        if (r.name == "lost") marked = !r.errors.empty() && r.errors.front() == "records lost";
    EXPECT_TRUE(marked);
}

// A body left out of a capture stands in as zeros of its length wherever it is read back: a
// file that claims more than a line could carry (a minus read as four gigabytes, as a fuzzed
// file had it) is no capture, in either way of writing a piece.
TEST(CaptureWriterTest, ABodyLongerThanALineCouldCarryIsNoCapture) {
    const std::string header =
        R"({"format":"kestrix-capture","version":1,"kind":"header","images":"elided"})"
        "\n";
    const std::string digest = "3/95WmuM30IeLggVmHup7tJGo0dO4mrv9+cPDy5cwWs";
    const std::string sha256(64, 'a');
    const struct {
        const char* what;
        std::string line;
        bool read;
    } cases[] = {
        {"a body of a block",
         R"({"kind":"io","port":"COM3","t":1,"io":"0>aa55|2|2048|)" + digest + R"("})", true},
        {"a minus", R"({"kind":"io","port":"COM3","t":1,"io":"0>aa55|2|-16|)" + digest + R"("})",
         false},
        {"four gigabytes",
         R"({"kind":"tx","port":"COM3","t":1,"hex":"aa55","body":{"at":2,"len":4294967295,"sha256":")" +
             sha256 + R"("}})",
         false},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto file = capture::CaptureFile::Parse(header + c.line + "\n", &error);
        EXPECT_EQ(file.has_value(), c.read) << c.what << ": " << error;
        if (file) {
            EXPECT_FALSE(capture::Decode(*file).empty()) << c.what;
        }
    }
}

// A run refused before it touches a port leaves no file that would refuse the next run; once
// a port is heard of, the file is made, and then no other capture may take its name.
TEST(CaptureWriterTest, AFileLeftForTheFirstRecordIsMadeOnlyWhenOneComes) {
    TempDir dir;
    const std::string path = (dir / "run.jsonl").string();
    const capture::CaptureWriter::Options later{.onlyWithRecords = true};
    std::string error;
    for (int run = 0; run < 2; ++run) {
        auto writer = capture::CaptureWriter::Create(path, later, &error);
        ASSERT_TRUE(writer) << "run " << run << ": " << error;
        writer->SetHeader(capture::Header{});
        ASSERT_TRUE(writer->Finish());
        EXPECT_FALSE(writer->Made());
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    auto writer = capture::CaptureWriter::Create(path, later, &error);
    ASSERT_TRUE(writer) << error;
    writer->SetHeader(capture::Header{});
    writer->Event(1, "COM3", capture::PortEvent::Open, "firstgen", 115200);
    ASSERT_TRUE(writer->Finish());
    EXPECT_TRUE(writer->Made());
    const auto file = capture::CaptureFile::Read(path, &error);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ(file->records.size(), 1u);
    EXPECT_FALSE(capture::CaptureWriter::Create(path, later, &error));
    EXPECT_NE(error.find("holds a capture already"), std::string::npos) << error;
}

}  // namespace
}  // namespace kestrix::test
