#include "core/platform/DynamicLibrary.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/platform/LibraryCheck.h"

namespace kestrix::platform {

namespace {

// A descriptor closed when it goes.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Why `st` (the file or folder `what`, at `path`) is not to be trusted; empty when it is.
std::string Untrusted(const struct stat& st, const char* what, const std::string& path) {
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return "the " + std::string(what) + " " + path + " belongs to another user (uid " +
               std::to_string(st.st_uid) + ")";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "the " + std::string(what) + " " + path + " may be written by " +
               ((st.st_mode & S_IWOTH) ? "any user" : "its group");
    return {};
}

// Opens the library at `absolutePath` for reading after checking it and its folder; -1 with
// `why` when it is not to be loaded.
int OpenTrusted(const std::string& absolutePath, std::string& why) {
    if (!IsAbsoluteLibraryPath(absolutePath)) {
        why = "library path '" + absolutePath + "' is not absolute";
        return -1;
    }
    // Links are followed once, here; from then on the folder and file found are held open.
    char resolved[PATH_MAX];
    if (!::realpath(absolutePath.c_str(), resolved)) {
        why = CannotLoadText(absolutePath, std::strerror(errno));
        return -1;
    }
    const std::string real = resolved;
    const size_t slash = real.rfind('/');
    const std::string folder = slash == 0 ? "/" : real.substr(0, slash);
    const std::string name = real.substr(slash + 1);
    const std::string refused = "refusing to load '" + absolutePath + "': ";
    Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat st {};
    if (dir.fd < 0 || ::fstat(dir.fd, &st) != 0) {
        why = CannotLoadText(absolutePath, folder + ": " + std::strerror(errno));
        return -1;
    }
    if (std::string w = Untrusted(st, "folder", folder); !w.empty()) {
        why = refused + w;
        return -1;
    }
    Fd file{::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
        why = CannotLoadText(absolutePath, std::strerror(errno));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        why = refused + real + " is not a regular file";
        return -1;
    }
    if (std::string w = Untrusted(st, "file", real); !w.empty()) {
        why = refused + w;
        return -1;
    }
    return std::exchange(file.fd, -1);
}

}  // namespace

std::string DynamicLibrary::CheckTrusted(const std::string& absolutePath) {
    std::string why;
    Fd fd{OpenTrusted(absolutePath, why)};
    return why;
}

bool DynamicLibrary::Open(const std::string& absolutePath) {
    Close();
    error_.clear();
    Fd file{OpenTrusted(absolutePath, error_)};
    if (file.fd < 0) return false;
    // Loaded through the descriptor that was checked, not by name again.
    const std::string viaFd = "/proc/self/fd/" + std::to_string(file.fd);
    handle_ = dlopen(viaFd.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        error_ = CannotLoadText(absolutePath, why ? why : "unknown error");
        return false;
    }
    return true;
}

void DynamicLibrary::Close() {
    if (handle_) dlclose(std::exchange(handle_, nullptr));
}

void* DynamicLibrary::Symbol(const char* name) const {
    if (!handle_ || !name) return nullptr;
    return dlsym(handle_, name);
}

std::string ProgramFolder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    std::string folder = exe.parent_path().string();
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

}  // namespace kestrix::platform
