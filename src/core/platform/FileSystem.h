#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/platform/PlatformError.h"

namespace kestrix::platform {

// A file opened for reading only: read at any offset from any thread, never handed to a
// program this one starts, and never blocking on a FIFO someone put in its place.
class ReadOnlyFile {
  public:
    // None, with the system's error, when it would not open.
    static std::optional<ReadOnlyFile> Open(const std::string& path, PlatformError* error);

    ReadOnlyFile(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile();

    // What was opened, as it was then: a regular file, and its size.
    bool IsRegular() const { return regular_; }
    uint64_t Size() const { return size_; }
    // Reads exactly `n` bytes at `offset`; false when fewer could be had.
    bool ReadAt(uint64_t offset, void* out, size_t n) const;

  private:
    ReadOnlyFile(intptr_t native, bool regular, uint64_t size)
        : native_(native), regular_(regular), size_(size) {}
    intptr_t native_ = -1;
    bool regular_ = false;
    uint64_t size_ = 0;
};

// An exclusive lock on a file, created (readable and writable by the user only) when missing,
// held from construction until the object goes. Other programs that take the same lock wait;
// a file that cannot be opened locks nothing.
class ExclusiveFileLock {
  public:
    explicit ExclusiveFileLock(const std::string& path);
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;
    bool Held() const { return native_ >= 0; }

  private:
    intptr_t native_ = -1;
};

// What a path names, as the system sees it.
struct PathStatus {
    enum class Kind { Missing, Regular, Folder, CharacterDevice, Other };
    Kind kind = Kind::Missing;
    int error = 0;       // the errno of a failed look (ENOENT when missing)
    uint32_t owner = 0;  // user id
    uint32_t mode = 0;   // the permission bits (0777)
    uint64_t size = 0;
};
// Follows a symbolic link unless `followLink` is false (then the link itself is described, as
// Kind::Other).
PathStatus StatusOf(const std::string& path, bool followLink = true);

// Whether this user may read (and write, and enter) `path` now; `error` (optional) gets the
// errno when not.
struct Access {
    bool read = false;
    bool write = false;
    bool execute = false;
};
bool MayAccess(const std::string& path, Access wanted, int* error = nullptr);

// The id of the user this process acts for (its effective id), and the one who started it.
uint32_t EffectiveUserId();
uint32_t RealUserId();
// Whether the process may open any port (root).
bool IsAdministrator();
// This process's id: a name no other running program makes at the same moment.
uint32_t ProcessId();

// The path of the running program; empty when it cannot be told.
std::string ProgramPath();

// A new folder, only the user's (0700), named `prefix` followed by a few random characters;
// empty when none could be made.
std::string MakeUniqueFolder(const std::string& prefix);

// Whether the program's standard output is a terminal (not a pipe or a file).
bool StandardOutputIsTerminal();

// Sets an environment variable for this process and the programs it starts.
void SetEnvironment(const std::string& name, const std::string& value);

// Whether a desktop session's runtime folder is named by the environment ($XDG_RUNTIME_DIR), so
// that a program started outside a session (su, ssh) may inherit another user's or none: Linux.
// Windows keeps it in the user's own profile whoever started the program.
bool RuntimeFolderFromEnvironment();

}  // namespace kestrix::platform
