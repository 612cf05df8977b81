#include "core/platform/EscapedText.h"

namespace kestrix::platform {

namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7f;
// U+0080..U+009F, the C1 controls.
constexpr char32_t kC1First = 0x80;
constexpr char32_t kC1Last = 0x9f;

void AppendEscaped(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0f];
}

// The length of the valid UTF-8 sequence that starts `text` (a byte of 0x80 or above), with
// its code point; 0 when it is not one: a stray continuation byte, a lead byte never used, an
// overlong form, a surrogate, a code point past U+10FFFF or a sequence cut short.
size_t Utf8Sequence(std::string_view text, char32_t* codePoint) {
    const auto lead = static_cast<unsigned char>(text[0]);
    size_t length = 0;
    char32_t value = 0;
    // The range of the second byte narrows for the leads whose shortest or largest forms end
    // there; every later byte is 0x80..0xBF.
    unsigned char low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0f;
        if (lead == 0xe0) low = 0xa0;   // overlong below
        if (lead == 0xed) high = 0x9f;  // surrogates above
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xf0) low = 0x90;   // overlong below
        if (lead == 0xf4) high = 0x8f;  // past U+10FFFF above
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xbf)) return 0;
        value = (value << 6) | (byte & 0x3f);
    }
    *codePoint = value;
    return length;
}

}  // namespace

std::string EscapeControlBytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < kFirstPrintable || byte == kDelete) {
            AppendEscaped(out, byte);
            ++i;
            continue;
        }
        if (byte < 0x80) {
            out += text[i++];
            continue;
        }
        char32_t codePoint = 0;
        const size_t length = Utf8Sequence(text.substr(i), &codePoint);
        if (length == 0) {
            // Not UTF-8: a lone C1 byte among them. The next byte starts afresh.
            AppendEscaped(out, byte);
            ++i;
        } else if (codePoint >= kC1First && codePoint <= kC1Last) {
            for (size_t k = 0; k < length; ++k)
                AppendEscaped(out, static_cast<unsigned char>(text[i + k]));
            i += length;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace kestrix::platform
