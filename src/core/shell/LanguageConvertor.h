#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrix {

// Adapts text a handheld prints in a Western single-byte encoding for a Chinese (PRC) system,
// where its degree byte would start a double-byte character. The decision is taken once, from
// the system's default language, when the object is made.
class CLanguageConvertor {
  public:
    static constexpr unsigned char kWesternDegree = 0xB0;
    static constexpr unsigned char kChineseDegree[2] = {0xA1, 0xA3};

    // Decides from the process locale (LC_ALL, then LC_MESSAGES, then LANG).
    CLanguageConvertor();
    // A fixed decision, for callers that know the language already.
    explicit CLanguageConvertor(bool convert) : convert_(convert) {}
    virtual ~CLanguageConvertor() = default;

    // Replaces every degree byte by the Chinese pair when converting; inserted bytes are never
    // scanned again.
    void Convert(std::string& text) const;

    // The line as the user reads it, in UTF-8. A handheld prints in the Western single-byte
    // code page (Windows-1252); when converting, the pair Convert put in reads as the character
    // the Chinese code page gives it (U+3002), as it did where the pair was meant for display.
    // The bytes themselves stay as Convert leaves them, for whoever keeps the line.
    std::string DisplayText(std::string_view line) const;

    bool ConvertFlag() const { return convert_; }

    // True for a locale name of Chinese as used in the PRC ("zh_CN", "zh_CN.UTF-8",
    // "zh_CN.GB18030@euro" ...).
    static bool IsChinesePrcLocale(std::string_view localeName);
    // The locale name the system's default language is read from; empty when none is set.
    static std::string SystemLocaleName();

    // Whether `bytes` are well-formed UTF-8 (no overlong forms, no surrogates).
    static bool IsUtf8(std::string_view bytes);
    // Text written in a legacy code page, as UTF-8: the Chinese (PRC) code page when `chinese`,
    // else Windows-1252. Nothing when the bytes are not valid in that code page.
    static std::optional<std::string> LegacyToUtf8(std::string_view bytes, bool chinese);

  private:
    bool convert_;
};

}  // namespace kestrix
