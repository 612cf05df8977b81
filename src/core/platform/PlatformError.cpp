/*
 * Joins a system error into one line: the context, the strerror text when code is nonzero, then
 * the advice.
 */
#include "core/platform/PlatformError.h"

#include <cstring>

namespace kestrix::platform {

std::string PlatformError::Message() const {
    std::string text = context;
    if (code != 0) text += ": " + std::string(std::strerror(code));
    if (!advice.empty()) text += ". " + advice;
    return text;
}

PlatformError PlatformError::FromErrno(int code, std::string context, std::string advice) {
    return PlatformError{code, std::move(context), std::move(advice)};
}

}  // namespace kestrix::platform
