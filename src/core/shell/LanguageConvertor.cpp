/*
 * Decides once, from the first non-empty of LC_ALL, LC_MESSAGES and LANG, whether to rewrite a
 * handheld's Western degree byte as the Chinese two-byte pair. Convert rewrites in place, and
 * DisplayText decodes a line for showing, reading the pair as U+3002 and other bytes as
 * Windows-1252. The static helpers check or convert text without using that decision.
 */
#include "core/shell/LanguageConvertor.h"

#include <cstdint>
#include <cstdlib>

#include "core/platform/TextCodec.h"

namespace kestrix {

namespace {

constexpr std::string_view kChinesePrcLanguage = "zh_CN";
// Order in which POSIX decides the language of messages.
constexpr const char* kLocaleVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

// Windows-1252 at 0x80..0x9F; the five codes it leaves unassigned keep their own value (C1
// controls), as the system's conversion does.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// What the Chinese (GBK) code page shows for the pair Convert inserts.
constexpr char16_t kChineseDegreeCharacter = 0x3002;

// Encodes one UTF-16 unit in one to three bytes, with no four-byte case because a char16_t never
// exceeds 0xFFFF. For example, 0x20AC gives E2 82 AC.
void AppendUtf8(std::string& out, char16_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void AppendWindows1252(std::string& out, unsigned char byte) {
    // Bytes below 0x80 and from 0xA0 up keep their value as the code point, so 0xB0 becomes
    // U+00B0, written C2 B0.
    AppendUtf8(out, byte >= 0x80 && byte < 0xA0 ? kWindows1252High[byte - 0x80] : char16_t{byte});
}

}  // namespace

CLanguageConvertor::CLanguageConvertor() : convert_(IsChinesePrcLocale(SystemLocaleName())) {}

std::string CLanguageConvertor::SystemLocaleName() {
    for (const char* variable : kLocaleVariables) {
        const char* value = std::getenv(variable);
        if (value && *value) return value;
    }
    return {};
}

bool CLanguageConvertor::IsChinesePrcLocale(std::string_view localeName) {
    // Only the exact prefix zh_CN passes, followed by the end, a codeset after '.' or a modifier
    // after '@'; "zh_CNX" and "zh_TW" are false.
    if (localeName.substr(0, kChinesePrcLanguage.size()) != kChinesePrcLanguage) return false;
    if (localeName.size() == kChinesePrcLanguage.size()) return true;
    const char next = localeName[kChinesePrcLanguage.size()];
    return next == '.' || next == '@';
}

void CLanguageConvertor::Convert(std::string& text) const {
    if (!convert_) return;
    const char degree = static_cast<char>(kWesternDegree);
    const std::string pair{static_cast<char>(kChineseDegree[0]),
                           static_cast<char>(kChineseDegree[1])};
    // Each match grows the text by one byte, and the next search starts after the inserted pair,
    // so "25\xB0C" becomes "25\xA1\xA3C" in one pass.
    for (size_t pos = text.find(degree); pos != std::string::npos;
         pos = text.find(degree, pos + pair.size())) {
        text.replace(pos, 1, pair);
    }
}

std::string CLanguageConvertor::DisplayText(std::string_view line) const {
    std::string out;
    out.reserve(line.size() + line.size() / 2);
    for (size_t i = 0; i < line.size(); ++i) {
        const auto byte = static_cast<unsigned char>(line[i]);
        // A lone 0xA1, or one at the end of the line, is not the pair and is decoded as
        // Windows-1252, giving U+00A1.
        if (convert_ && byte == kChineseDegree[0] && i + 1 < line.size() &&
            static_cast<unsigned char>(line[i + 1]) == kChineseDegree[1]) {
            AppendUtf8(out, kChineseDegreeCharacter);
            ++i;
        } else {
            AppendWindows1252(out, byte);
        }
    }
    return out;
}

bool CLanguageConvertor::IsUtf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        size_t extra = 0;
        uint32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            code = lead & 0x07;
        } else {
            return false;
        }
        // The lead needs extra following bytes, so a two-byte lead as the last byte gives i + 1 ==
        // size and fails.
        if (i + extra >= bytes.size()) return false;  // cut short at the end
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        // Overlong forms are caught by comparing the decoded value with the smallest one for that
        // length: C0 80 decodes to 0, below 0x80, so it fails.
        if (code < kLeast[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

std::optional<std::string> CLanguageConvertor::LegacyToUtf8(std::string_view bytes, bool chinese) {
    if (chinese) return platform::ChineseCodePageToUtf8(bytes);
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    // The Windows-1252 path maps every byte, so only the Chinese path can return nothing.
    for (char c : bytes) AppendWindows1252(out, static_cast<unsigned char>(c));
    return out;
}

}  // namespace kestrix
