#pragma once

#include <string>
#include <string_view>

namespace kestrix {

// Where the running program lives. Paths may come from either platform, so a folder ends at
// the last '/' or '\'.

// Full path of the running executable (/proc/self/exe); empty when it cannot be read.
std::string ExecutablePath();

// The folder part of `path` with its trailing separator kept ("C:\Tools\app.exe" gives
// "C:\Tools\"); empty when the path holds no separator.
std::string FolderOfPath(std::string_view path);

// The file-name part of `path`: everything after the last separator.
std::string FileNameOfPath(std::string_view path);

// The program base name: the executable's file name cut before the first ".exe" (searched
// case-sensitively, so "APP.EXE" keeps its whole name).
std::string ProgramBaseNameFromPath(std::string_view path);

}  // namespace kestrix
