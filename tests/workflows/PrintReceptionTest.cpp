// The print mode's reception on its own: line assembly, the bound on a line, control bytes
// written out, and the marks that tell whether a report is still arriving.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/shell/LanguageConvertor.h"
#include "core/workflows/PrintReception.h"

namespace kestrix {
namespace {

// Each test builds its own reception from one of the two convertors and a clock lambda that reads
// now_ through this, so assigning now_ between bytes moves the time the reception sees.
class PrintReceptionTest : public ::testing::Test {
  protected:
    // Bytes go in one at a time and only steps that complete a line are collected; a partial line
    // stays inside the reception and is read back with CurrentLine.
    std::vector<std::string> Feed(CPrintReception& reception, const std::string& bytes) {
        std::vector<std::string> lines;
        for (char c : bytes) {
            if (auto line = reception.OnByte(static_cast<uint8_t>(c)).line) lines.push_back(*line);
        }
        return lines;
    }
    uint32_t now_ = 36000;
    // The bool picks the Chinese system; the degree cases show byte 0xB0 becoming U+00B0 with
    // false and U+3002 with true.
    CLanguageConvertor western_{false};
    CLanguageConvertor chinese_{true};
};

TEST_F(PrintReceptionTest, LinesEndAtTheLineFeed) {
    struct Case {
        const char* name;
        std::string bytes;
        bool chinese;
        std::vector<std::string> lines;
        std::string pending;  // the current line afterwards
    };
    // A line is handed out only at its line feed and always ends in "\n". A CR directly before the
    // LF is dropped, but a lone CR is kept. ESC, BEL and DEL are written as \xHH text, while a tab
    // passes through.
    const Case cases[] = {
        {"CR LF is one break", "AB\r\n", false, {"AB\n"}, ""},
        {"no line feed, nothing shown", "AB", false, {}, "AB"},
        {"a lone line feed", "\n", false, {"\n"}, ""},
        {"two lines and a rest", "one\ntwo\r\nthr", false, {"one\n", "two\n"}, "thr"},
        {"a CR alone stays", "a\rb\n", false, {"a\rb\n"}, ""},
        {"degree, Western system",
         "25\xB0"
         "C\r\n",
         false,
         {"25\u00B0C\n"},
         ""},
        {"degree, Chinese system",
         "25\xB0"
         "C\r\n",
         true,
         {"25\u3002C\n"},
         ""},
        {"control bytes are written out",
         "\x1B[2J\a\x7F\tok\n",
         false,
         {"\\x1B[2J\\x07\\x7F\tok\n"},
         ""},
    };
    for (const Case& c : cases) {
        // A fresh reception per case, so no pending text from one case leaks into the next.
        CPrintReception reception(c.chinese ? chinese_ : western_, [this] { return now_; });
        EXPECT_EQ(Feed(reception, c.bytes), c.lines) << c.name;
        EXPECT_EQ(reception.CurrentLine(), c.pending) << c.name;
    }
}

// A handheld that prints without ever sending a line feed: the current line never holds more
// than its bound, and every byte still reaches the view, wrapped.
TEST_F(PrintReceptionTest, AnEndlessLineIsWrappedWithinItsBound) {
    CPrintReception reception(western_, [this] { return now_; });
    // 64 full bounds plus 7 bytes: 64 wrapped lines of exactly kMaxLineBytes are expected, with 7
    // bytes still pending at the end.
    const size_t total = 64 * CPrintReception::kMaxLineBytes + 7;
    size_t shown = 0, lines = 0, longest = 0;
    for (size_t i = 0; i < total; ++i) {
        const CPrintReception::Step step = reception.OnByte(static_cast<uint8_t>('A' + i % 26));
        // The check is strictly less: once the line reaches its bound it is handed out with an
        // added "\n", so the pending part never stays at the bound.
        ASSERT_LT(reception.CurrentLine().size(), CPrintReception::kMaxLineBytes);
        if (!step.line) continue;
        ++lines;
        ASSERT_EQ(step.line->back(), '\n');
        // The added line feed is not counted; shown plus pending must equal total, so no byte is
        // lost or doubled by wrapping.
        shown += step.line->size() - 1;
        longest = std::max(longest, step.line->size() - 1);
    }
    EXPECT_EQ(lines, 64u);
    EXPECT_EQ(longest, CPrintReception::kMaxLineBytes);
    EXPECT_EQ(shown + reception.CurrentLine().size(), total);
}

TEST_F(PrintReceptionTest, MarksFollowTheBytesThatCount) {
    CPrintReception reception(western_, [this] { return now_; });
    // A mark of 0 stands for no counted byte yet.
    EXPECT_EQ(reception.LastByteMark(), 0u);
    CPrintReception::Step step = reception.OnByte('A');
    EXPECT_TRUE(step.started);
    EXPECT_TRUE(step.marked);
    EXPECT_EQ(reception.FirstByteTime(), 36000u);
    EXPECT_EQ(reception.LastByteMark(), 36000u);

    // Time moves by 2 so the checks can tell which byte last refreshed the mark.
    now_ = 36002;
    step = reception.OnByte(0xB0);
    EXPECT_FALSE(step.started);
    EXPECT_FALSE(step.marked) << "a byte of 176 or more does not refresh the mark";
    EXPECT_EQ(reception.LastByteMark(), 36000u);
    EXPECT_EQ(reception.CurrentLine(), "A\xB0");

    step = reception.OnByte('B');
    EXPECT_TRUE(step.marked);
    EXPECT_EQ(reception.LastByteMark(), 36002u);
    // The span stays changed until NoteSpan records it; SpanSeen is then 2, the gap between 36000
    // and 36002.
    EXPECT_FALSE(reception.SpanUnchanged());
    reception.NoteSpan();
    EXPECT_EQ(reception.SpanSeen(), 2u);
    EXPECT_TRUE(reception.SpanUnchanged());

    // EndReception clears the marks, the first-byte time and the span, but the partial line
    // survives.
    reception.EndReception();
    EXPECT_EQ(reception.LastByteMark(), 0u);
    EXPECT_EQ(reception.FirstByteTime(), 0u);
    EXPECT_EQ(reception.SpanSeen(), 0u);
    EXPECT_EQ(reception.CurrentLine(),
              "A\xB0"
              "B")
        << "the line waits for its line feed";

    // A reception that starts with a quiet byte notes its start but leaves no mark.
    now_ = 40000;
    step = reception.OnByte(0xFF);
    // started is true again because EndReception cleared the first-byte time.
    EXPECT_TRUE(step.started);
    EXPECT_FALSE(step.marked);
    EXPECT_EQ(reception.FirstByteTime(), 40000u);
    EXPECT_EQ(reception.LastByteMark(), 0u);
}

}  // namespace
}  // namespace kestrix
