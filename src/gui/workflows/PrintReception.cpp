/*
 * Collects a handheld's printed bytes into display lines, stamping a reception's first byte and
 * its latest marking byte with the clock's seconds of the day.
 */
#include "gui/workflows/PrintReception.h"

#include <ctime>

namespace kestrix {

CPrintReception::CPrintReception(const CLanguageConvertor& convertor, Clock clock)
    : m_convertor(convertor), m_clock(clock ? std::move(clock) : Clock(&SecondsOfDay)) {}

uint32_t CPrintReception::SecondsOfDay() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return static_cast<uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
}

CPrintReception::Step CPrintReception::OnByte(uint8_t byte) {
    Step step;
    if (m_mark == 0) {
        step.started = true;
        m_first = m_clock();
    }
    m_line += static_cast<char>(byte);
    // Bytes at or above kFirstQuietByte only join the line; they end no line and leave the mark.
    if (byte >= kFirstQuietByte) return step;
    if (byte == kLineFeed) {
        std::string line;
        line.swap(m_line);
        m_convertor.Convert(line);
        // The view breaks its lines itself: a CR LF pair is one break, not two.
        if (line.size() >= 2 && line[line.size() - 2] == '\r') line.erase(line.size() - 2, 1);
        step.line = m_convertor.DisplayText(line);
    }
    m_mark = m_clock();
    step.marked = true;
    return step;
}

}  // namespace kestrix
