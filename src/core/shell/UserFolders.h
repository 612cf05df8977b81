#pragma once

#include <string>

namespace kestrix {

// The folders the desktop program checks before it starts, for front ends that may not reach
// the platform layer themselves.

// Fixes where the port map is read from, as the environment says now: called before the
// environment changes (a new runtime folder), the port map stays where it was.
void FixPortMapFolder();
// The port-map folder is the user's own (created if missing); false with the reason when
// another user could change it, so its ports are not read.
bool EnsurePortMapFolder(std::string* error);
// Opens (creating as needed) `path` as a folder only this user may enter, every folder on the
// way checked in turn; false with the reason when one is refused.
bool OpenPrivateFolder(const std::string& path, std::string* refused);

}  // namespace kestrix
