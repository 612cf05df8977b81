#pragma once

#include <string>

namespace kestrix::platform {

// What went wrong in a system call, captured where it happened: the errno value, what we were
// doing, and a sentence for the person who must act on it.
struct PlatformError {
    int code = 0;         // errno
    std::string context;  // e.g. "open /dev/ttyACM0"
    std::string advice;   // what to do about it, when there is something to do

    bool ok() const { return code == 0 && context.empty(); }
    std::string Message() const;
    static PlatformError FromErrno(int code, std::string context, std::string advice = {});
};

}  // namespace kestrix::platform
