#include "core/shell/ModulePath.h"

#include <filesystem>

#include "core/platform/FileSystem.h"

namespace kestrix {

namespace {

constexpr std::string_view kPathSeparators = "/\\";
constexpr std::string_view kWindowsExecutableSuffix = ".exe";
constexpr const char* kCatalogueFileName = "device.xml";

// Where an installed program's data and private libraries sit, relative to its binary; the
// build sets them from the install layout so that a relocated tree still finds them.
#ifndef KESTRIX_DATA_FROM_PROGRAM
#define KESTRIX_DATA_FROM_PROGRAM "../share/kestrix"
#endif
#ifndef KESTRIX_LIBRARY_FROM_PROGRAM
#define KESTRIX_LIBRARY_FROM_PROGRAM "../lib/kestrix"
#endif

bool IsDirectory(const std::string& path) {
    return platform::StatusOf(path).kind == platform::PathStatus::Kind::Folder;
}

bool Exists(const std::string& path) {
    return platform::StatusOf(path).kind != platform::PathStatus::Kind::Missing;
}

// `programFolder` + `relative`, with "bin/../share" folded, ending with '/'.
std::string Beside(const std::string& programFolder, const char* relative) {
    std::string folder =
        std::filesystem::path(programFolder + relative).lexically_normal().string();
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

// The rule both folders follow: a portable folder keeps everything beside the program.
std::string InstalledOrBeside(const std::string& programFolder, const char* relative) {
    if (programFolder.empty() || Exists(programFolder + kCatalogueFileName)) return programFolder;
    const std::string installed = Beside(programFolder, relative);
    return IsDirectory(installed) ? installed : programFolder;
}

size_t NameStart(std::string_view path) {
    const size_t sep = path.find_last_of(kPathSeparators);
    return sep == std::string_view::npos ? 0 : sep + 1;
}

}  // namespace

std::string ExecutablePath() {
    return platform::ProgramPath();
}

std::string FolderOfPath(std::string_view path) {
    return std::string(path.substr(0, NameStart(path)));
}

std::string FileNameOfPath(std::string_view path) {
    return std::string(path.substr(NameStart(path)));
}

std::string ProgramBaseNameFromPath(std::string_view path) {
    std::string name = FileNameOfPath(path);
    const size_t exe = name.find(kWindowsExecutableSuffix);
    if (exe != std::string::npos) name.resize(exe);
    return name;
}

std::string DataFolderFor(const std::string& programFolder) {
    return InstalledOrBeside(programFolder, KESTRIX_DATA_FROM_PROGRAM);
}

std::string ProgramDataFolder() {
    return DataFolderFor(FolderOfPath(ExecutablePath()));
}

std::string LibraryFolderFor(const std::string& programFolder) {
    return InstalledOrBeside(programFolder, KESTRIX_LIBRARY_FROM_PROGRAM);
}

}  // namespace kestrix
