/*
 * Loads a library from an absolute path on Windows once it has passed checks, and looks up its
 * symbols. Open closes any library already held, stores the CheckTrusted message in error_, and
 * loads only when that message is empty. Close frees the module and clears the handle, so a second
 * Close does nothing. ProgramFolder derives the running program's folder from its path.
 */
#include "core/platform/DynamicLibrary.h"

#include <windows.h>

#include <utility>

#include "core/platform/FileSystem.h"
#include "core/platform/LibraryCheck.h"
#include "core/platform/win32/Win32Text.h"

namespace kestrix::platform {

std::string DynamicLibrary::CheckTrusted(const std::string& absolutePath) {
    if (!IsAbsoluteLibraryPath(absolutePath))
        return "'" + absolutePath + "' is not an absolute path";
    const PathStatus status = StatusOf(absolutePath);
    if (status.kind == PathStatus::Kind::Missing)
        return CannotLoadText(absolutePath, "no such file");
    if (status.kind != PathStatus::Kind::Regular)
        return "'" + absolutePath + "' is not a regular file";
    return {};
}

bool DynamicLibrary::Open(const std::string& absolutePath) {
    // Closing first means a failed Open leaves nothing loaded.
    Close();
    error_ = CheckTrusted(absolutePath);
    if (!error_.empty()) return false;
    // The library's own dependencies are looked for beside it and in the system folders, never
    // in the working folder.
    HMODULE module =
        LoadLibraryExW(win32::Wide(absolutePath).c_str(), nullptr,
                       LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) {
        // GetLastError is read straight after the failed load, before any other call can change
        // it.
        error_ = CannotLoadText(absolutePath, "error " + std::to_string(GetLastError()));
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
