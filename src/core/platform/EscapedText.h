#pragma once

#include <string>
#include <string_view>

namespace kestrix::platform {

// `text` with every control byte written as \xNN: C0 controls and DEL, and the C1 controls in
// their UTF-8 form (U+0080..U+009F, which some terminals obey as well). Text from a handheld or
// from a file goes through this before it reaches a terminal or a log, so a name holding a
// newline cannot forge a line and an ESC cannot drive the terminal. Other bytes (UTF-8 texts,
// the catalogue's Chinese names) pass unchanged.
std::string EscapeControlBytes(std::string_view text);

}  // namespace kestrix::platform
