// Captures written by hand, as a stranger may mail them: what the decoder marks in them, and
// what reading refuses (a file built to expand without bound, numbers no field can hold).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/capture/CaptureDecoder.h"

namespace kestrix::test {
namespace {

using capture::CaptureFile;
using capture::DecodedRow;

const std::string kHeader =
    R"({"kind":"header","format":"kestrix-capture","version":1,"kestrix":"test"})"
    "\n";

std::string Open(const std::string& port, const std::string& family, uint64_t t) {
    return R"({"t":)" + std::to_string(t) + R"(,"port":")" + port +
           R"(","kind":"open","family":")" + family + R"(","baud":115200})" + "\n";
}
std::string Io(const std::string& port, uint64_t t, const std::string& pieces) {
    return R"({"t":)" + std::to_string(t) + R"(,"port":")" + port + R"(","kind":"io","io":")" +
           pieces + "\"}\n";
}
std::string Event(const std::string& port, const std::string& kind, uint64_t t) {
    return R"({"t":)" + std::to_string(t) + R"(,"port":")" + port + R"(","kind":")" + kind +
           "\"}\n";
}

CaptureFile Parsed(const std::string& text) {
    std::string error;
    auto file = CaptureFile::Parse(text, &error);
    EXPECT_TRUE(file) << error;
    return file ? *file : CaptureFile{};
}

std::string Refusal(const std::string& text) {
    std::string error;
    EXPECT_FALSE(CaptureFile::Parse(text, &error)) << text.substr(0, 200);
    return error;
}

// The host's erase frame of each family and the loader's accepting reply, whole.
constexpr const char* kFirstGenErase = "aa55c200400008f2ff";
constexpr const char* kFirstGenErased = "b49683000000";
constexpr const char* kNewGenErase =
    "aa55000500"
    "2a00000000"
    "2f000000"
    "0d0a";
constexpr const char* kNewGenErased =
    "aa55000200"
    "802a"
    "ac000000"
    "0d0a";

// A status reply is judged by its length as well as its bytes, in both families: one byte short
// or one, two bytes long is marked, exactly the length is not.
TEST(CaptureReadingTest, AReplyOfAnyOtherLengthIsMarkedInEitherFamily) {
    struct Case {
        const char* family;
        const char* frame;
        std::string reply;
        bool marked;
    } cases[] = {
        {"firstgen", kFirstGenErase, std::string(kFirstGenErased).substr(0, 10), true},
        {"firstgen", kFirstGenErase, kFirstGenErased, false},
        {"firstgen", kFirstGenErase, std::string(kFirstGenErased) + "00", true},
        {"firstgen", kFirstGenErase, std::string(kFirstGenErased) + "0000", true},
        {"newgen", kNewGenErase, std::string(kNewGenErased).substr(0, 24), true},
        {"newgen", kNewGenErase, kNewGenErased, false},
        {"newgen", kNewGenErase, std::string(kNewGenErased) + "00", true},
        {"newgen", kNewGenErase, std::string(kNewGenErased) + "0000", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.family) + " reply " + c.reply);
        const CaptureFile file =
            Parsed(kHeader + Open("COM3", c.family, 0) +
                   Io("COM3", 10, std::string("0>") + c.frame + " 900<" + c.reply) +
                   Event("COM3", "close", 5000));
        const DecodedRow* reply = nullptr;
        std::vector<DecodedRow> rows = capture::Decode(file);
        for (const DecodedRow& r : rows)
            if (r.kind == DecodedRow::Kind::Reply) reply = &r;
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->step, "erase");
        EXPECT_EQ(reply->length, c.reply.size() / 2);
        bool wrongLength = false;
        for (const std::string& e : reply->errors)
            wrongLength = wrongLength || e.rfind("wrong-length reply", 0) == 0;
        EXPECT_EQ(wrongLength, c.marked);
    }
}

// Identification asks a port in each family in turn: the questions of a family the handheld
// does not speak are probes where another family answered, and faults only where none did.
TEST(CaptureReadingTest, OtherFamiliesNameQuestionsAreProbesWhereAFamilyAnswered) {
    const std::string newgenQuestion =
        "0>aa550001001112000000"
        "0d0a";
    const std::string firstgenQuestion = "0>aa55c9";
    const std::string answered =
        kHeader + Open("COM3", "newgen", 0) + Io("COM3", 10, newgenQuestion) +
        Event("COM3", "close", 110000) + Open("COM3", "firstgen", 120000) +
        Io("COM3", 120010, firstgenQuestion + " 2000<524b313130") + Event("COM3", "close", 130000);
    const CaptureFile file = Parsed(answered);
    size_t probes = 0;
    for (const DecodedRow& r : capture::Decode(file)) {
        EXPECT_TRUE(r.errors.empty()) << r.name << ": " << r.errors.front();
        if (!r.probe) continue;
        ++probes;
        EXPECT_EQ(r.family, "newgen");
        EXPECT_EQ(r.detail, "a probe of the newgen family; the handheld here answered as firstgen");
    }
    EXPECT_EQ(probes, 1u);
    const auto summary = capture::Summarize(file);
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].errors, 0u);
    EXPECT_EQ(summary[0].outcome, "identified");

    // Nothing answered: every question went unanswered, and that is what is marked.
    const CaptureFile silent =
        Parsed(kHeader + Open("COM3", "newgen", 0) + Io("COM3", 10, newgenQuestion) +
               Event("COM3", "close", 110000) + Open("COM3", "firstgen", 120000) +
               Io("COM3", 120010, firstgenQuestion) + Event("COM3", "close", 2200000));
    size_t marked = 0;
    for (const DecodedRow& r : capture::Decode(silent)) {
        EXPECT_FALSE(r.probe);
        marked += !r.errors.empty();
    }
    EXPECT_EQ(marked, 2u);
    EXPECT_EQ(capture::Summarize(silent)[0].outcome, "silent");
}

// Ports summed up in one pass keep their own rows apart: interleaved records of three ports,
// each with its own ending, and a loss that belongs to none and so shows in every count.
TEST(CaptureReadingTest, EachPortIsSummedUpFromItsOwnRows) {
    const std::string text =
        kHeader + Open("COM4", "firstgen", 0) + Open("COM3", "newgen", 1) +
        Open("COM9", "firstgen", 2) + Io("COM4", 10, std::string("0>") + kFirstGenErase) +
        Io("COM3", 20, std::string("0>") + kNewGenErase + " 900<" + kNewGenErased) +
        Io("COM9", 30, std::string("0>") + kFirstGenErase + " 900<" + kFirstGenErased) +
        R"({"t":40,"kind":"lost","records":2,"bytes":100})" + "\n" + Event("COM4", "hangup", 50) +
        Io("COM3", 60,
           "0>aa55000500"
           "2d00000000"
           "32000000"
           "0d0a") +
        Event("COM3", "close", 2000000) + Event("COM9", "close", 6000000);
    const auto summary = capture::Summarize(Parsed(text));
    ASSERT_EQ(summary.size(), 3u);
    std::vector<std::string> got;
    for (const auto& s : summary)
        got.push_back(s.port + " " + s.family + " " + s.outcome + " " + std::to_string(s.errors) +
                      " marked, " + s.stoppedAt);
    EXPECT_EQ(got, (std::vector<std::string>{
                       "COM4 firstgen pulled 3 marked, step erase: the handheld went away",
                       "COM3 newgen failed 2 marked, step end: no reply: silence ran into the "
                       "1000 ms time-out",
                       "COM9 firstgen cut short 1 marked, step erase",
                   }));
}

// A "=" piece repeats the bytes before it for the cost of a character: a line, and a file, that
// would stand for more than a capture can hold are refused where they pass the limit, before
// the bytes are made.
TEST(CaptureReadingTest, ACaptureThatWouldExpandPastItsLimitsIsRefusedAtTheLine) {
    const std::string block = std::string(2 * 4096, 'a');
    std::string repeats;
    for (int i = 0; i < 300; ++i) repeats += " 0>=";
    // One line: 301 pieces of 4 KiB.
    EXPECT_EQ(
        Refusal(kHeader + Open("COM3", "firstgen", 0) + Io("COM3", 10, "0>" + block + repeats)),
        "line 3: its pieces stand for more than 1 MiB of bytes, more than a capture's "
        "line holds");
    // Lines under the line's limit, each a few KiB standing for 800 KiB: the file's limit
    // (16 MiB and four times its size) is passed some twenty lines in.
    std::string smaller;
    for (int i = 0; i < 400; ++i) smaller += " 0>=";
    std::string text = kHeader + Open("COM3", "firstgen", 0);
    for (int line = 0; line < 100; ++line)
        text += Io("COM3", 10, "0>" + std::string(2 * 2048, 'b') + smaller);
    const std::string error = Refusal(text);
    EXPECT_NE(error.find("more than a capture of this size holds"), std::string::npos) << error;
    EXPECT_LT(std::stoi(error.substr(5)), 40) << error;
    // An elided body is stood in at its length by whoever decodes it: it counts as well.
    const std::string digest = "|0|4000000000|" + std::string(43, 'A');
    EXPECT_NE(Refusal(kHeader + Open("COM3", "firstgen", 0) + Io("COM3", 10, "0>00" + digest))
                  .find("line 3: its pieces stand for more than 1 MiB"),
              std::string::npos);
}

// A number is taken only as an unsigned integer its field can hold: anything else (a negative,
// a fraction, 1e300, a piece's time past 64 bits) is a wrong field, never converted.
TEST(CaptureReadingTest, NumbersOutOfRangeAreWrongFields) {
    const std::string wrong = "a field of the wrong type or size";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"kind":"header","format":"kestrix-capture","version":1,"file":{"name":"a.bin","size":1e300}})"
         "\n",
         "line 1: " + wrong},
        {R"({"kind":"header","format":"kestrix-capture","version":1e300})"
         "\n",
         "line 1: " + wrong},
        {kHeader + R"({"t":-1e300,"port":"COM3","kind":"open","family":"firstgen"})" + "\n",
         "line 2: " + wrong},
        {kHeader + R"({"t":1e300,"port":"COM3","kind":"close"})" + "\n", "line 2: " + wrong},
        {kHeader + R"({"t":-5,"port":"COM3","kind":"io","io":"0>aa"})" + "\n", "line 2: " + wrong},
        {kHeader + R"({"t":1.5,"port":"COM3","kind":"close"})" + "\n", "line 2: " + wrong},
        {kHeader + R"({"t":1,"port":"COM3","kind":"open","baud":4294967296})" + "\n",
         "line 2: " + wrong},
        {kHeader + R"({"t":1,"kind":"lost","records":1e300,"bytes":1})" + "\n", "line 2: " + wrong},
        {kHeader + Io("COM3", 18446744073709551615ull, "1>aa"), "line 2: " + wrong},
        {kHeader + Io("COM3", 1, "99999999999999999999>aa"), "line 2: " + wrong},
        {kHeader + Io("COM3", 1, "0>aa|0|4294967296|" + std::string(43, 'A')), "line 2: " + wrong},
        {kHeader + Io("COM3", 1, "0>aa|-1|1|" + std::string(43, 'A')), "line 2: " + wrong},
        {kHeader + R"({"t":1,"port":"COM3","kind":"tx","hex":"aa","body":{"at":0,"len":-1}})" +
             "\n",
         "line 2: " + wrong},
    };
    for (const Case& c : cases) EXPECT_EQ(Refusal(c.text), c.error) << c.text;
    // The largest of each that fits is read as it is.
    const CaptureFile file =
        Parsed(kHeader + R"({"t":18446744073709551615,"port":"COM3","kind":"close"})" + "\n" +
               Io("COM3", 1, "18446744073709551614>aa"));
    ASSERT_EQ(file.records.size(), 2u);
    EXPECT_EQ(file.records[0].micros, 18446744073709551615ull);
    EXPECT_EQ(file.records[1].micros, 18446744073709551615ull);
}

}  // namespace
}  // namespace kestrix::test
