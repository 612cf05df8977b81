#pragma once

// For the platform layer's own files: where settings files live and how one is read, which
// differ between the systems; the lookup over them is shared (Settings.cpp).

#include <string>

namespace kestrix::platform {

// The text of `path` when it may be trusted (see Settings.h); false with `why` otherwise
// (`why` stays empty when there simply is no such file).
bool ReadTrustedSettingsFile(const std::string& path, std::string& text, std::string& why);

}  // namespace kestrix::platform
