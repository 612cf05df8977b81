// The RK120 family's print output: bytes from the handheld, cut into lines at each line feed
// as the print mode shows them, each line through the language convertor of both decisions.
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/shell/LanguageConvertor.h"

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
    }
    return 0;
}
