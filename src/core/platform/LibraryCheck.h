#pragma once

// What every system's DynamicLibrary checks and says alike (and the doctor, before it asks it).

#include <string>

namespace kestrix::platform {

// Whether `path` names a library absolutely (a '/' path, a drive-letter or network path): a
// bare or relative name would be searched for, the working folder among the places.
bool IsAbsoluteLibraryPath(const std::string& path);

// "cannot load 'PATH': WHY"
std::string CannotLoadText(const std::string& path, const std::string& why);

}  // namespace kestrix::platform
