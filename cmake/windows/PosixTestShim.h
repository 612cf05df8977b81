#pragma once

// Read first by every test file of the Windows build: the few C library calls the shared test
// files use to set up their surroundings (environment variables, a fresh temporary folder),
// which the Windows C library lacks, done through the platform layer.

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/platform/FileSystem.h"

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && std::getenv(name)) return 0;
    kestrix::platform::SetEnvironment(name, value);
    return 0;
}

inline int unsetenv(const char* name) {
    kestrix::platform::SetEnvironment(name, "");
    return 0;
}

// The template's trailing "XXXXXX" replaced with the made folder's six random characters.
inline char* mkdtemp(char* pattern) {
    const size_t length = std::strlen(pattern);
    if (length < 6) return nullptr;
    const std::string made = kestrix::platform::MakeUniqueFolder(std::string(pattern, length - 6));
    if (made.size() != length) return nullptr;
    std::memcpy(pattern, made.data(), length);
    return pattern;
}
