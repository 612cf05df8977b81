// The RK120 family's print output: bytes from the handheld, cut into lines at each line feed
// as the print mode shows them, each line through the language convertor of both decisions:
// the bytes kept, and the text the user reads, which must be valid UTF-8 whatever came in.
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/shell/LanguageConvertor.h"

namespace {

bool IsUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > text.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrix;
    static const CLanguageConvertor keep(false);
    static const CLanguageConvertor chinese(true);
    std::string_view stream(reinterpret_cast<const char*>(data), size);
    while (!stream.empty()) {
        const size_t end = stream.find('\n');
        const std::string line(stream.substr(0, end));
        stream = end == std::string_view::npos ? std::string_view{} : stream.substr(end + 1);
        std::string kept = line;
        keep.Convert(kept);
        if (kept != line) std::abort();
        std::string converted = line;
        chinese.Convert(converted);
        if (converted.size() < line.size()) std::abort();
        if (!IsUtf8(keep.DisplayText(kept)) || !IsUtf8(chinese.DisplayText(converted))) std::abort();
    }
    return 0;
}
