#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrix {

// The trouble-code database "DtcLookup/OBDII.txt": one code per line, its first 5 bytes the
// code, one separator byte, then the description. Lines end at a line feed; a carriage return
// before it is dropped. The bytes are kept as they are (the file is UTF-8 text); a line too
// short for a description has an empty one.
struct DtcRow {
    std::string code;
    std::string description;
};

constexpr size_t kDtcCodeBytes = 5;
constexpr size_t kDtcDescriptionOffset = 6;

// One line, without its line end.
DtcRow ParseDtcLine(std::string_view line);
// A whole file: one row per line; a final line feed does not start another line.
std::vector<DtcRow> ParseDtcFile(std::string_view bytes);

}  // namespace kestrix
