#include "gui/shell/RuntimeFolder.h"

namespace kestrix {

// Windows gives every user a profile of their own, and Qt's runtime location lies in it
// whoever started the program: there is nothing to fix before Qt starts.
std::string EnsurePrivateRuntimeFolder(const std::string&) {
    return {};
}

}  // namespace kestrix
