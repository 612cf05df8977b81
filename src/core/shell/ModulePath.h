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

// Where the program's data lives: the catalogue "device.xml", "DtcLookup/" and "manual/".
// Beside the program when "device.xml" is there (the build tree, a portable program folder);
// otherwise an installed program's data folder ("../share/kestrix/" from the program by
// default) when it exists; otherwise the program folder, so that what is missing is looked
// for, and reported, where a portable program keeps it. Ends with '/'.
std::string DataFolderFor(const std::string& programFolder);
std::string ProgramDataFolder();

// Where the pass-through library is looked for by default, on the same rule: beside the
// program of a portable folder, else the private library folder relative to the program
// ("../lib/kestrix/" by default) when it exists. Ends with '/'.
std::string LibraryFolderFor(const std::string& programFolder);

}  // namespace kestrix
