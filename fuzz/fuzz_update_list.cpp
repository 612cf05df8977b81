// The update list files "bin.ini" and "aut.ini" on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "core/packages/TextRules.h"
#include "core/packages/UpdateFile.h"

// Each input is parsed once as each list kind, and every name either parse returns must be
// non-empty, trimmed, free of line breaks and path separators, and end in that kind's extension.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrix;
    const std::span<const uint8_t> bytes(data, size);
    for (UpdateListKind kind : {UpdateListKind::Bin, UpdateListKind::Aut}) {
        const std::string_view extension =
            kind == UpdateListKind::Bin ? update_file::kBinExtension : update_file::kAutExtension;
        for (const std::string& name : ParseUpdateList(bytes, kind)) {
            if (name.empty() || name.find('\n') != std::string::npos) std::abort();
            const std::string_view trimmed = "\r \t";
            if (trimmed.find(name.front()) != std::string_view::npos ||
                trimmed.find(name.back()) != std::string_view::npos) {
                std::abort();
            }
            // The text from the last dot on, upper-cased, must equal the kind's extension, so a
            // lower-case extension in the input still has to come out matching.
            if (AsciiUpper(name.substr(name.rfind('.'))) != extension) std::abort();
            if (name.find_first_of("/\\") != std::string::npos) std::abort();
        }
    }
    return 0;
}
