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
#include <vector>

#include "core/platform/LibraryCheck.h"
#include "core/platform/OwnFolder.h"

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
    if (OthersMayWrite(st.st_mode))
        return "the " + std::string(what) + " " + path + " may be written by " +
               ((st.st_mode & S_IWOTH) ? "any user" : "its group");
    return {};
}

// Links followed on one path at most, as the kernel's own bound.
constexpr int kMaxLinks = 40;

std::string Parent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// A folder on the way to the library, as given or as a link leads: whoever may change it may
// put another library (or another link) in place of the one asked for. A world-writable folder
// is passed only when sticky, as /tmp, where others may add names but not replace ours.
std::string UntrustedOnTheWay(const struct stat& st, const std::string& path) {
    struct stat passable = st;
    if (st.st_mode & S_ISVTX) passable.st_mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    return Untrusted(passable, "folder", path);
}

// The path of the library with its links followed, one name at a time from the root, each
// folder checked before anything in it is looked at: a link is followed only out of a folder
// no other user may change (in a sticky shared folder, only a link of root's or ours), so
// nobody can re-aim it. Empty, with `why`, when something on the way is not to be trusted.
std::string FollowTrusted(const std::string& absolutePath, std::string& why) {
    const std::string refused = "refusing to load '" + absolutePath + "': ";
    std::vector<std::string> pending;  // the names still to walk, the next one last
    auto push = [&pending](const std::string& path) {
        std::vector<std::string> names;
        size_t start = 0;
        while (start <= path.size()) {
            size_t cut = path.find('/', start);
            if (cut == std::string::npos) cut = path.size();
            if (cut > start) names.push_back(path.substr(start, cut - start));
            start = cut + 1;
        }
        pending.insert(pending.end(), names.rbegin(), names.rend());
    };
    push(absolutePath);
    std::string real = "/";
    struct stat folder {};
    if (::lstat("/", &folder) != 0) {
        why = CannotLoadText(absolutePath, std::string("/: ") + std::strerror(errno));
        return {};
    }
    int links = 0;
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            // Every folder of `real` was entered as a folder, never through a link.
            real = Parent(real);
            ::lstat(real.c_str(), &folder);
            continue;
        }
        if (std::string w = UntrustedOnTheWay(folder, real); !w.empty()) {
            why = refused + w;
            return {};
        }
        const std::string next = real == "/" ? "/" + name : real + "/" + name;
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            why = CannotLoadText(absolutePath, std::strerror(errno));
            return {};
        }
        if (S_ISLNK(st.st_mode)) {
            const bool shared = OthersMayWrite(folder.st_mode);
            if (shared && st.st_uid != 0 && st.st_uid != ::geteuid()) {
                why = refused + "the link " + next + " belongs to another user (uid " +
                      std::to_string(st.st_uid) + ")";
                return {};
            }
            char target[PATH_MAX];
            const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
            if (n <= 0 || static_cast<size_t>(n) >= sizeof target || ++links > kMaxLinks) {
                why = CannotLoadText(absolutePath, std::strerror(n < 0 ? errno : ELOOP));
                return {};
            }
            const std::string to(target, static_cast<size_t>(n));
            if (to.front() == '/') {
                real = "/";
                ::lstat("/", &folder);
            }
            push(to);
            continue;
        }
        if (pending.empty()) return next;
        if (!S_ISDIR(st.st_mode)) {
            why = CannotLoadText(absolutePath, std::strerror(ENOTDIR));
            return {};
        }
        real = next;
        folder = st;
    }
    why = CannotLoadText(absolutePath, "it names a folder");
    return {};
}

// Opens the library at `absolutePath` for reading after checking every folder on its way, it
// and its folder; -1 with `why` when it is not to be loaded.
int OpenTrusted(const std::string& absolutePath, std::string& why) {
    if (!IsAbsoluteLibraryPath(absolutePath)) {
        why = "library path '" + absolutePath + "' is not absolute";
        return -1;
    }
    // Links are followed once, here; from then on the folder and file found are held open.
    const std::string real = FollowTrusted(absolutePath, why);
    if (real.empty()) return -1;
    const size_t slash = real.rfind('/');
    const std::string folder = Parent(real);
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
