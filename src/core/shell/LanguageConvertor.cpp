#include "core/shell/LanguageConvertor.h"

#include <cstdlib>

namespace kestrix {

namespace {

constexpr std::string_view kChinesePrcLanguage = "zh_CN";
// Order in which POSIX decides the language of messages.
constexpr const char* kLocaleVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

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

}  // namespace kestrix
