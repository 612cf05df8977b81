#include "core/shell/LanguageConvertor.h"

#include <cstdlib>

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
        if (convert_ && byte == kChineseDegree[0] && i + 1 < line.size() &&
            static_cast<unsigned char>(line[i + 1]) == kChineseDegree[1]) {
            AppendUtf8(out, kChineseDegreeCharacter);
            ++i;
        } else if (byte >= 0x80 && byte < 0xA0) {
            AppendUtf8(out, kWindows1252High[byte - 0x80]);
        } else {
            AppendUtf8(out, byte);
        }
    }
    return out;
}

}  // namespace kestrix
