#include "core/platform/DynamicLibrary.h"

#include <windows.h>

#include <filesystem>
#include <utility>

#include "core/platform/FileSystem.h"
#include "core/platform/win32/Win32Text.h"

namespace kestrix::platform {

DynamicLibrary::~DynamicLibrary() {
    Close();
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, nullptr);
        error_ = std::move(other.error_);
    }
    return *this;
}

std::string DynamicLibrary::CheckTrusted(const std::string& absolutePath) {
    // A drive-letter or network path only: a bare name would be searched for, the working
    // folder first among the places.
    if (!std::filesystem::path(absolutePath).is_absolute())
        return "'" + absolutePath + "' is not an absolute path";
    const PathStatus status = StatusOf(absolutePath);
    if (status.kind == PathStatus::Kind::Missing)
        return "cannot load '" + absolutePath + "': no such file";
    if (status.kind != PathStatus::Kind::Regular)
        return "'" + absolutePath + "' is not a regular file";
    return {};
}

bool DynamicLibrary::Open(const std::string& absolutePath) {
    Close();
    error_ = CheckTrusted(absolutePath);
    if (!error_.empty()) return false;
    // The library's own dependencies are looked for beside it and in the system folders, never
    // in the working folder.
    HMODULE module =
        LoadLibraryExW(win32::Wide(absolutePath).c_str(), nullptr,
                       LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) {
        error_ = "cannot load '" + absolutePath + "': error " + std::to_string(GetLastError());
        return false;
    }
    handle_ = reinterpret_cast<void*>(module);
    return true;
}

void DynamicLibrary::Close() {
    if (handle_) FreeLibrary(reinterpret_cast<HMODULE>(std::exchange(handle_, nullptr)));
}

void* DynamicLibrary::Symbol(const char* name) const {
    if (!handle_ || !name) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
}

std::string ProgramFolder() {
    // Cut at the last separator of either kind, the separator kept.
    std::string path = ProgramPath();
    const size_t cut = path.find_last_of("\\/");
    if (cut == std::string::npos) return {};
    return path.substr(0, cut + 1);
}

}  // namespace kestrix::platform
