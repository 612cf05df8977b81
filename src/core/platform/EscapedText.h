#pragma once

#include <string>
#include <string_view>

namespace kestrix::platform {

// `text` with every byte a terminal could take for a control written as \xNN: C0 controls and
// DEL, the C1 controls both in their UTF-8 form (U+0080..U+009F) and as lone bytes (an 8-bit
// CSI, 0x9B, is obeyed by some terminals), and every other byte that is not part of valid
// UTF-8 (a cut or malformed sequence). Text from a handheld or from a file goes through this
// before it reaches a terminal or a log, so a name holding a newline cannot forge a line and an
// ESC cannot drive the terminal. Valid UTF-8 (the catalogue's Chinese names) passes unchanged.
std::string EscapeControlBytes(std::string_view text);

}  // namespace kestrix::platform
