/*
 * Splits the trouble-code text into rows. ParseDtcFile cuts the bytes at each line feed, drops a
 * trailing carriage return, and hands each line to ParseDtcLine, which takes the code and the
 * description at fixed byte offsets.
 */
#include "core/packages/DtcFile.h"

namespace kestrix {

DtcRow ParseDtcLine(std::string_view line) {
    DtcRow row;
    // substr clamps at the line's end, so a line shorter than 5 bytes becomes the whole code, and
    // a blank line in the middle of the file gives a row with both fields empty.
    row.code = std::string(line.substr(0, kDtcCodeBytes));
    if (line.size() > kDtcDescriptionOffset)
        row.description = std::string(line.substr(kDtcDescriptionOffset));
    return row;
}

std::vector<DtcRow> ParseDtcFile(std::string_view bytes) {
    std::vector<DtcRow> rows;
    while (!bytes.empty()) {
        const size_t end = bytes.find('\n');
        std::string_view line = bytes.substr(0, end);
        bytes = end == std::string_view::npos ? std::string_view{} : bytes.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        rows.push_back(ParseDtcLine(line));
    }
    return rows;
}

}  // namespace kestrix
