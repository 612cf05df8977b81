#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "core/shell/LanguageConvertor.h"

namespace kestrix {
namespace {

TEST(LanguageConvertor, ConvertWithTheFlagOnAndOff) {
    struct Case {
        std::string line;
        std::string converted;  // with the flag on; off leaves every line as it was
    };
    const Case cases[] = {
        {"25\xB0"
         "C",
         "25\xA1\xA3"
         "C"},
        {"\xB0\xB0", "\xA1\xA3\xA1\xA3"},
        {"\xA1\xB0", "\xA1\xA1\xA3"},  // inserted bytes are not scanned again
        {"no degree", "no degree"},
        {"", ""},
        {std::string("a\0\xB0", 3), std::string("a\0\xA1\xA3", 4)},
    };
    const CLanguageConvertor on(true), off(false);
    for (const Case& c : cases) {
        std::string text = c.line;
        on.Convert(text);
        EXPECT_EQ(text, c.converted);
        text = c.line;
        off.Convert(text);
        EXPECT_EQ(text, c.line);
    }
}

// Whatever a handheld sends, what the user sees is valid UTF-8: Western single bytes as their
// characters, and with the Chinese decision the inserted pair as the character it stands for.
TEST(LanguageConvertor, DisplayTextIsUtf8) {
    struct Case {
        std::string received;
        std::string shownOff;  // as shown without the Chinese decision
        std::string shownOn;   // as shown with it
    };
    const Case cases[] = {
        {"25\xB0"
         "C",
         "25\u00B0C", "25\u3002C"},
        {"plain text\r\n", "plain text\r\n", "plain text\r\n"},
        {"", "", ""},
        {"\xE9t\xE9", "\u00E9t\u00E9", "\u00E9t\u00E9"},
        {"\x80 \x99 \x81", "\u20AC \u2122 \u0081", "\u20AC \u2122 \u0081"},
        // Bytes the handheld sent as A1 A3 read the same way the inserted pair does.
        {"\xA1\xA3", "\u00A1\u00A3", "\u3002"},
        {"\xA1", "\u00A1", "\u00A1"},
        {std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    const CLanguageConvertor on(true), off(false);
    for (const Case& c : cases) {
        std::string line = c.received;
        off.Convert(line);
        EXPECT_EQ(off.DisplayText(line), c.shownOff) << c.received;
        line = c.received;
        on.Convert(line);
        EXPECT_EQ(on.DisplayText(line), c.shownOn) << c.received;
    }
    // Every byte value on its own gives a well-formed UTF-8 sequence of its own character.
    for (int b = 0; b < 256; ++b) {
        const std::string shown = off.DisplayText(std::string(1, static_cast<char>(b)));
        ASSERT_FALSE(shown.empty());
        const auto lead = static_cast<unsigned char>(shown[0]);
        const size_t length = lead < 0x80 ? 1 : lead >= 0xE0 ? 3 : 2;
        EXPECT_EQ(shown.size(), length) << b;
        for (size_t i = 1; i < shown.size(); ++i)
            EXPECT_EQ(static_cast<unsigned char>(shown[i]) & 0xC0, 0x80) << b;
    }
}

TEST(LanguageConvertor, ChinesePrcLocalesSetTheFlag) {
    const std::pair<const char*, bool> cases[] = {
        {"zh_CN", true},   {"zh_CN.UTF-8", true},  {"zh_CN.GB18030", true},
        {"zh_CN@x", true}, {"zh_TW.UTF-8", false}, {"zh_HK", false},
        {"zh_CNX", false}, {"en_US.UTF-8", false}, {"C", false},
        {"", false},       {"zh", false},
    };
    for (const auto& [name, chinese] : cases)
        EXPECT_EQ(CLanguageConvertor::IsChinesePrcLocale(name), chinese) << name;
}

// Sets the locale variables for one scope and puts them back afterwards.
class ScopedLocale {
  public:
    ScopedLocale(const char* lcAll, const char* lang) {
        for (int i = 0; i < 3; ++i) {
            const char* v = getenv(kNames[i]);
            saved_[i] = v ? std::optional<std::string>(v) : std::nullopt;
            unsetenv(kNames[i]);
        }
        if (lcAll) setenv("LC_ALL", lcAll, 1);
        if (lang) setenv("LANG", lang, 1);
    }
    ~ScopedLocale() {
        for (int i = 0; i < 3; ++i) {
            if (saved_[i])
                setenv(kNames[i], saved_[i]->c_str(), 1);
            else
                unsetenv(kNames[i]);
        }
    }

  private:
    static constexpr const char* kNames[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::optional<std::string> saved_[3];
};

TEST(LanguageConvertor, DecidesOnceFromTheSystemLocale) {
    {
        ScopedLocale locale(nullptr, "zh_CN.UTF-8");
        CLanguageConvertor convertor;
        EXPECT_TRUE(convertor.ConvertFlag());
        setenv("LANG", "en_GB.UTF-8", 1);  // a later change does not move the decision
        std::string text = "25\xB0";
        convertor.Convert(text);
        EXPECT_EQ(text, "25\xA1\xA3");
    }
    {
        ScopedLocale locale("en_US.UTF-8", "zh_CN.UTF-8");  // LC_ALL wins over LANG
        EXPECT_FALSE(CLanguageConvertor().ConvertFlag());
    }
    {
        ScopedLocale locale(nullptr, nullptr);
        EXPECT_FALSE(CLanguageConvertor().ConvertFlag());
    }
}

}  // namespace
}  // namespace kestrix
