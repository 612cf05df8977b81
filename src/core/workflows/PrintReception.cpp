#include "core/workflows/PrintReception.h"

#include <ctime>

#include "core/platform/LocalTime.h"

namespace kestrix {

CPrintReception::CPrintReception(const CLanguageConvertor& convertor, Clock clock)
    : m_convertor(convertor), m_clock(clock ? std::move(clock) : Clock(&SecondsOfDay)) {}

uint32_t CPrintReception::SecondsOfDay() {
    const std::time_t now = std::time(nullptr);
    const std::tm local = platform::LocalCalendarTime(now);
    return static_cast<uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
}

std::string CPrintReception::EscapeControls(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The view breaks a line at CR and LF and spaces a tab; any other control byte it
        // would draw raw.
        if ((byte < 0x20 && byte != '\t' && byte != '\r' && byte != kLineFeed) || byte == 0x7F) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

CPrintReception::Step CPrintReception::OnByte(uint8_t byte) {
    Step step;
    if (m_mark == 0) {
        step.started = true;
        m_first = m_clock();
    }
    m_line += static_cast<char>(byte);
    const bool full = m_line.size() >= kMaxLineBytes;
    if (byte >= kFirstQuietByte && !full) return step;
    if (byte == kLineFeed || full) {
        std::string line;
        line.swap(m_line);
        if (byte != kLineFeed) line += static_cast<char>(kLineFeed);
        m_convertor.Convert(line);
        // The view breaks its lines itself: a CR LF pair is one break, not two.
        if (line.size() >= 2 && line[line.size() - 2] == '\r') line.erase(line.size() - 2, 1);
        step.line = EscapeControls(m_convertor.DisplayText(line));
    }
    if (byte >= kFirstQuietByte) return step;
    m_mark = m_clock();
    step.marked = true;
    return step;
}

}  // namespace kestrix
