#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrix::platform {

// Text in the Chinese (PRC) code page, GB18030 and so every GBK byte sequence, as UTF-8;
// nothing when the bytes are not valid in that code page.
std::optional<std::string> ChineseCodePageToUtf8(std::string_view bytes);

}  // namespace kestrix::platform
