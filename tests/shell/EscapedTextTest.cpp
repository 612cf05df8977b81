// The one escape every terminal and log writer uses: where control bytes end and text begins,
// byte by byte at each bound, and what is not UTF-8 at all.
#include <gtest/gtest.h>

#include <string>

#include "core/platform/EscapedText.h"

namespace kestrix {
namespace {

// Each case sits on one side of a bound. Bytes below 0x20, DEL and UTF-8 encoded U+0080 to U+009F
// become \xHH in uppercase hex, while printable ASCII, U+00A0 and later well-formed characters
// pass through. Bytes that form no valid UTF-8 are escaped one by one: lone continuation bytes,
// cut sequences, overlong forms, surrogates and values past U+10FFFF.
TEST(EscapeControlBytes, EachBoundOfTheControlsAndOfUtf8) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    // Literals are split after a hex escape that a hex-looking letter follows, as in "a\x1f" "b",
    // because C++ would otherwise read \x1fb as a single escape.
    const Case cases[] = {
        {"0x1F, the last C0 control",
         "a\x1f"
         "b",
         "a\\x1Fb"},
        {"0x20, a space", "a b", "a b"},
        {"0x7E, the last printable", "a~b", "a~b"},
        {"0x7F, DEL",
         "a\x7f"
         "b",
         "a\\x7Fb"},
        {"U+0080, the first C1 control",
         "a\xc2\x80"
         "b",
         "a\\xC2\\x80b"},
        {"U+0085, NEL", "\xc2\x85", "\\xC2\\x85"},
        {"U+009F, the last C1 control",
         "a\xc2\x9f"
         "b",
         "a\\xC2\\x9Fb"},
        {"U+00A0, the first character past them",
         "a\xc2\xa0"
         "b",
         "a\xc2\xa0"
         "b"},
        {"a lone 0x80",
         "a\x80"
         "b",
         "a\\x80b"},
        {"a lone 0x9F",
         "a\x9f"
         "b",
         "a\\x9Fb"},
        {"a lone 8-bit CSI, 0x9B",
         "\x9b"
         "2J",
         "\\x9B2J"},
        {"a lone 0xA0, no UTF-8 either", "\xa0", "\\xA0"},
        {"a two-byte sequence cut at the end", "RK\xc2", "RK\\xC2"},
        {"a three-byte sequence cut before a letter",
         "\xe8\xae"
         "A",
         "\\xE8\\xAEA"},
        {"a lead followed by a C1 byte that cannot continue it", "\xe8\x9b", "\\xE8\\x9B"},
        {"ESC in an overlong form", "\xc0\x9b", "\\xC0\\x9B"},
        {"a C1 control in an overlong three-byte form", "\xe0\x82\x9b", "\\xE0\\x82\\x9B"},
        {"a surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"a Chinese name", "\xe8\xae\xbe\xe5\xa4\x87", "\xe8\xae\xbe\xe5\xa4\x87"},
        {"U+10FFFF and a four-byte character", "\xf4\x8f\xbf\xbf\xf0\x9f\x94\xa7",
         "\xf4\x8f\xbf\xbf\xf0\x9f\x94\xa7"},
        {"the escape's own form is left as it is", "\\x1B", "\\x1B"},
    };
    // The last case shows that a backslash passes through, so text that already looks like an
    // escape is not escaped again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(platform::EscapeControlBytes(c.in), c.out);
    }
}

}  // namespace
}  // namespace kestrix
