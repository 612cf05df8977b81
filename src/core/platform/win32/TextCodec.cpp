#include "core/platform/TextCodec.h"

#include <windows.h>

#include "core/platform/win32/Win32Text.h"

namespace kestrix::platform {

namespace {
constexpr UINT kGb18030 = 54936;
// GBK: the two-byte part of GB18030, which is all a catalogue's names use. Some Windows
// look-alikes (Wine 8) know only this one.
constexpr UINT kGbk = 936;

UINT ChineseCodePage() {
    static const UINT page = IsValidCodePage(kGb18030) ? kGb18030 : kGbk;
    return page;
}
}  // namespace

std::optional<std::string> ChineseCodePageToUtf8(std::string_view bytes) {
    if (bytes.empty()) return std::string();
    const int n = MultiByteToWideChar(ChineseCodePage(), MB_ERR_INVALID_CHARS, bytes.data(),
                                      static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(ChineseCodePage(), MB_ERR_INVALID_CHARS, bytes.data(),
                        static_cast<int>(bytes.size()), wide.data(), n);
    return win32::Utf8(wide);
}

}  // namespace kestrix::platform
