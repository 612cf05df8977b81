// The trouble-code database "DtcLookup/OBDII.txt" on arbitrary bytes.
#include <cstdlib>
#include <string_view>

#include "core/packages/DtcFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrix;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // Each newline ends one row and an unterminated last line adds one more, so "a\nb" must give 1
    // + 1 = 2 rows and empty input none.
    size_t lines = 0;
    for (size_t i = 0; i < size; ++i) lines += bytes[i] == '\n';
    if (size && bytes.back() != '\n') ++lines;
    const auto rows = ParseDtcFile(bytes);
    if (rows.size() != lines) std::abort();
    for (const DtcRow& row : rows) {
        if (row.code.size() > kDtcCodeBytes) std::abort();
        if (row.code.find('\n') != std::string::npos ||
            row.description.find('\n') != std::string::npos)
            std::abort();
        // A row that has a description must carry a code of exactly kDtcCodeBytes; shorter codes
        // pass only with an empty description.
        if (!row.description.empty() && row.code.size() != kDtcCodeBytes) std::abort();
    }
    return 0;
}
