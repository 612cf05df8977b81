#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/shell/LanguageConvertor.h"

namespace kestrix {

// What a handheld prints, byte by byte: the current line up to its line feed, and the times
// that tell whether a report is still arriving. Times are seconds of the day (hour × 3600 +
// minute × 60 + second); a last-byte mark of 0 means no report is arriving.
class CPrintReception {
  public:
    using Clock = std::function<uint32_t()>;
    static constexpr uint8_t kLineFeed = 10;
    // Bytes from here up are kept in the line but do not count as a sign of life: a handheld
    // that idles may send them.
    static constexpr uint8_t kFirstQuietByte = 176;
    // The longest line kept: a printout without line feeds is carried on in the lines below,
    // as the view wraps a long line, instead of growing one line without end.
    static constexpr size_t kMaxLineBytes = 512;

    // Reads the time of day from the local clock unless a clock is given.
    explicit CPrintReception(const CLanguageConvertor& convertor, Clock clock = {});

    struct Step {
        bool started = false;  // this byte began a reception
        bool marked = false;   // the last-byte mark was refreshed
        // The line this byte ended, as the user reads it (UTF-8, line end included; a line
        // cut at kMaxLineBytes ends in a line feed of its own). Control bytes the handheld
        // sent are written as \xNN, never passed to the view raw.
        std::optional<std::string> line;
    };
    Step OnByte(uint8_t byte);

    uint32_t LastByteMark() const { return m_mark; }
    uint32_t FirstByteTime() const { return m_first; }
    uint32_t SpanSeen() const { return m_span; }
    // The span of the reception has not grown since the previous tick.
    bool SpanUnchanged() const { return m_mark - m_first == m_span; }
    void NoteSpan() { m_span = m_mark - m_first; }
    // Back to "no reception"; the current line is kept.
    void EndReception() { m_mark = m_first = m_span = 0; }
    const std::string& CurrentLine() const { return m_line; }

    static uint32_t SecondsOfDay();
    // `text` (UTF-8) with every control character but the tab, CR and the line feed written
    // as \xNN.
    static std::string EscapeControls(const std::string& text);

  private:
    const CLanguageConvertor& m_convertor;
    Clock m_clock;
    uint32_t m_mark = 0;
    uint32_t m_first = 0;
    uint32_t m_span = 0;
    std::string m_line;
};

}  // namespace kestrix
