/*
 * Implements the byte-wise text rules of the update-file checks. Case folding touches only
 * 'A'..'Z' and 'a'..'z', so UTF-8 and other non-ASCII bytes pass through unchanged and no result
 * depends on the locale.
 */
#include "core/packages/TextRules.h"

namespace kestrix {

namespace {

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

std::string AsciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = LowerAscii(c);
    return out;
}

std::string AsciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = UpperAscii(c);
    return out;
}

// The sizes must match first; the bytes are then folded and compared one by one.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    // substr clamps at the text's end, so a prefix longer than the text simply compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

std::vector<std::string> SplitString(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    size_t pos = 0;
    // The loop ends once pos reaches the end, so a trailing separator adds no empty piece: for
    // "A|", pos becomes 2 and the loop stops.
    while (pos < text.size()) {
        const size_t found = text.find(separator, pos);
        if (found == std::string_view::npos) {
            pieces.emplace_back(text.substr(pos));
            break;
        }
        pieces.emplace_back(text.substr(pos, found - pos));
        pos = found + 1;
    }
    return pieces;
}

}  // namespace kestrix
