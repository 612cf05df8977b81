#include "core/shell/ModulePath.h"

#include <unistd.h>

#include <vector>

namespace kestrix {

namespace {

constexpr std::string_view kPathSeparators = "/\\";
constexpr std::string_view kWindowsExecutableSuffix = ".exe";
constexpr const char* kSelfExeLink = "/proc/self/exe";

size_t NameStart(std::string_view path) {
    const size_t sep = path.find_last_of(kPathSeparators);
    return sep == std::string_view::npos ? 0 : sep + 1;
}

}  // namespace

std::string ExecutablePath() {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = readlink(kSelfExeLink, buffer.data(), buffer.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
        buffer.resize(buffer.size() * 2);  // the link may have been cut; ask again with room
    }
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

}  // namespace kestrix
