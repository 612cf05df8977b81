/*
 * Implements the POSIX side of the platform's file and process helpers. ReadOnlyFile owns one
 * descriptor; moving it hands that descriptor over and leaves the source holding -1, so only one
 * object ever closes it. The remaining functions are thin calls to stat, access, flock, readlink,
 * mkdtemp and the id calls, with errno passed back where a caller can use it.
 */
#include "core/platform/FileSystem.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kestrix::platform {

std::optional<ReadOnlyFile> ReadOnlyFile::Open(const std::string& path, PlatformError* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    // The fstat describes the descriptor just opened, so the kind and size recorded match the file
    // that will be read, whatever the path names later.
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        // errno is saved first because close may overwrite it.
        const int e = errno;
        if (fd >= 0) ::close(fd);
        if (error) *error = PlatformError::FromErrno(e, "open " + path);
        return std::nullopt;
    }
    // Kind and size are taken once, at open, and are never refreshed.
    return ReadOnlyFile(fd, S_ISREG(st.st_mode), static_cast<uint64_t>(st.st_size));
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : native_(other.native_), regular_(other.regular_), size_(other.size_) {
    other.native_ = -1;
}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
    if (this != &other) {
        // The self-assignment guard matters: without it the object would close the descriptor it
        // is about to keep.
        if (native_ >= 0) ::close(static_cast<int>(native_));
        native_ = other.native_;
        regular_ = other.regular_;
        size_ = other.size_;
        other.native_ = -1;
    }
    return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
    if (native_ >= 0) ::close(static_cast<int>(native_));
}

bool ReadOnlyFile::ReadAt(uint64_t offset, void* out, size_t n) const {
    auto* bytes = static_cast<uint8_t*>(out);
    size_t done = 0;
    while (done < n) {
        // pread leaves no shared file offset behind, so threads can read at different offsets at
        // once; a short read resumes at offset + done.
        const ssize_t r = ::pread(static_cast<int>(native_), bytes + done, n - done,
                                  static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        // A result of 0 is end of file before `n` bytes. For example, on a 10-byte file ReadAt(8,
        // out, 4) gets 2 bytes, then 0, and returns false.
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

ExclusiveFileLock::ExclusiveFileLock(const std::string& path)
    : native_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    // flock blocks here until any other holder releases the lock.
    if (native_ >= 0) flock(static_cast<int>(native_), LOCK_EX);
}

ExclusiveFileLock::~ExclusiveFileLock() {
    if (native_ >= 0) ::close(static_cast<int>(native_));  // releases the lock
}

PathStatus StatusOf(const std::string& path, bool followLink) {
    PathStatus status;
    struct stat st {};
    if ((followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
        status.error = errno;
        return status;
    }
    status.kind = S_ISREG(st.st_mode)   ? PathStatus::Kind::Regular
                  : S_ISDIR(st.st_mode) ? PathStatus::Kind::Folder
                  : S_ISCHR(st.st_mode) ? PathStatus::Kind::CharacterDevice
                                        : PathStatus::Kind::Other;
    status.owner = st.st_uid;
    // Only the permission bits are kept; set-id and sticky bits are dropped.
    status.mode = st.st_mode & 0777;
    status.size = static_cast<uint64_t>(st.st_size);
    return status;
}

bool MayAccess(const std::string& path, Access wanted, int* error) {
    const int mode =
        (wanted.read ? R_OK : 0) | (wanted.write ? W_OK : 0) | (wanted.execute ? X_OK : 0);
    // When nothing is asked for, F_OK checks only that the path exists.
    if (::access(path.c_str(), mode == 0 ? F_OK : mode) == 0) return true;
    if (error) *error = errno;
    return false;
}

uint32_t EffectiveUserId() {
    return ::geteuid();
}

uint32_t RealUserId() {
    return ::getuid();
}

bool IsAdministrator() {
    return ::geteuid() == 0;
}

uint32_t ProcessId() {
    return static_cast<uint32_t>(::getpid());
}

std::string ProgramPath() {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        // readlink neither terminates the name nor reports cutting it short, so a result that
        // fills the buffer is taken as cut; the buffer doubles from 256 to 512, then 1024, and so
        // on.
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
        buffer.resize(buffer.size() * 2);  // the link may have been cut; ask again with room
    }
}

std::string MakeUniqueFolder(const std::string& prefix) {
    std::string pattern = prefix + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkdtemp replaces the six X's in place and creates the folder with mode 0700.
    if (::mkdtemp(name.data()) == nullptr) return {};
    return name.data();
}

bool StandardOutputIsTerminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

void SetEnvironment(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

// On this platform the answer is always true.
bool RuntimeFolderFromEnvironment() {
    return true;
}

}  // namespace kestrix::platform
