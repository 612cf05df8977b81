/*
 * Holds the path check and refusal text every system's library loader shares, plus
 * DynamicLibrary's destruction and move, which leave one owner of the open handle; a moved-from
 * object holds a null handle.
 */
#include "core/platform/LibraryCheck.h"

#include <filesystem>
#include <utility>

#include "core/platform/DynamicLibrary.h"

namespace kestrix::platform {

bool IsAbsoluteLibraryPath(const std::string& path) {
    return !path.empty() && std::filesystem::path(path).is_absolute();
}

std::string CannotLoadText(const std::string& path, const std::string& why) {
    return "cannot load '" + path + "': " + why;
}

// The object's life is the same everywhere; only opening, closing and looking up differ.

DynamicLibrary::~DynamicLibrary() {
    Close();
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    // A self-move skips Close, which would shut the handle it keeps.
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, nullptr);
        error_ = std::move(other.error_);
    }
    return *this;
}

}  // namespace kestrix::platform
