#include "core/platform/TextCodec.h"

#include <iconv.h>

#include <cerrno>

namespace kestrix::platform {

std::optional<std::string> ChineseCodePageToUtf8(std::string_view bytes) {
    iconv_t cd = iconv_open("UTF-8", "GB18030");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    // A GB18030 character takes at most four bytes and its UTF-8 form no more: the output can
    // grow by at most half again over two-byte characters, so this is enough in one pass.
    out.resize(bytes.size() * 2 + 4);
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    char* to = out.data();
    size_t toLeft = out.size();
    const size_t result = iconv(cd, &in, &inLeft, &to, &toLeft);
    iconv_close(cd);
    if (result == static_cast<size_t>(-1) || inLeft != 0) return std::nullopt;
    out.resize(out.size() - toLeft);
    return out;
}

}  // namespace kestrix::platform
