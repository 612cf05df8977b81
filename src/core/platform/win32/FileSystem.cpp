#include "core/platform/FileSystem.h"

#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/platform/win32/Win32Text.h"

namespace kestrix::platform {

namespace {

HANDLE H(intptr_t native) {
    return reinterpret_cast<HANDLE>(native);
}

constexpr intptr_t kNone = -1;  // INVALID_HANDLE_VALUE

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// "\\.\COM7", or "//./COM7" as a shell that takes the backslash for its own writes it.
bool IsDevicePath(const std::string& path) {
    return path.size() > 4 && IsSeparator(path[0]) && IsSeparator(path[1]) && path[2] == '.' &&
           IsSeparator(path[3]);
}

}  // namespace

std::optional<ReadOnlyFile> ReadOnlyFile::Open(const std::string& path, PlatformError* error) {
    // Not inherited by programs started later (no inheritable security attributes); others may
    // go on reading, writing and renaming the file meanwhile, as on Linux.
    HANDLE h = CreateFileW(win32::Wide(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) {
        const int e = win32::ErrnoOf(GetLastError());
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        if (error) *error = PlatformError::FromErrno(e == EBUSY ? EACCES : e, "open " + path);
        return std::nullopt;
    }
    const bool regular =
        GetFileType(h) == FILE_TYPE_DISK && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return ReadOnlyFile(reinterpret_cast<intptr_t>(h), regular, size);
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : native_(other.native_), regular_(other.regular_), size_(other.size_) {
    other.native_ = kNone;
}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
    if (this != &other) {
        if (native_ != kNone) CloseHandle(H(native_));
        native_ = other.native_;
        regular_ = other.regular_;
        size_ = other.size_;
        other.native_ = kNone;
    }
    return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
    if (native_ != kNone) CloseHandle(H(native_));
}

bool ReadOnlyFile::ReadAt(uint64_t offset, void* out, size_t n) const {
    auto* bytes = static_cast<uint8_t*>(out);
    size_t done = 0;
    while (done < n) {
        // The offset travels with each read, so threads reading at once do not disturb each other.
        OVERLAPPED at{};
        const uint64_t where = offset + done;
        at.Offset = static_cast<DWORD>(where);
        at.OffsetHigh = static_cast<DWORD>(where >> 32);
        const DWORD want = static_cast<DWORD>(std::min<size_t>(n - done, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(H(native_), bytes + done, want, &got, &at) || got == 0) return false;
        done += got;
    }
    return true;
}

ExclusiveFileLock::ExclusiveFileLock(const std::string& path) {
    HANDLE h = CreateFileW(win32::Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    OVERLAPPED whole{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        CloseHandle(h);
        return;
    }
    native_ = reinterpret_cast<intptr_t>(h);
}

ExclusiveFileLock::~ExclusiveFileLock() {
    if (native_ != kNone) CloseHandle(H(native_));  // releases the lock
}

PathStatus StatusOf(const std::string& path, bool followLink) {
    PathStatus status;
    // A device name ("\\.\COM7") has no attributes: it is there when the system knows it,
    // even while another program holds it open.
    if (IsDevicePath(path)) {
        HANDLE h = CreateFileW(win32::Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        const DWORD e = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        if (e != ERROR_SUCCESS && e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) {
            status.error = win32::ErrnoOf(e);
            return status;
        }
        status.kind = PathStatus::Kind::CharacterDevice;
        status.owner = EffectiveUserId();
        status.mode = 0600;
        return status;
    }
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(win32::Wide(path).c_str(), GetFileExInfoStandard, &data)) {
        status.error = win32::ErrnoOf(GetLastError());
        if (status.error == EBUSY) status.error = EACCES;
        return status;
    }
    const DWORD a = data.dwFileAttributes;
    status.kind = (!followLink && (a & FILE_ATTRIBUTE_REPARSE_POINT)) ? PathStatus::Kind::Other
                  : (a & FILE_ATTRIBUTE_DIRECTORY)                    ? PathStatus::Kind::Folder
                  : (a & FILE_ATTRIBUTE_DEVICE) ? PathStatus::Kind::CharacterDevice
                                                : PathStatus::Kind::Regular;
    // Windows keeps owners and rights in access lists; a file the user can see is taken as
    // theirs, writable unless marked read-only.
    status.owner = EffectiveUserId();
    status.mode = (a & FILE_ATTRIBUTE_READONLY) ? 0500 : 0700;
    status.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return status;
}

bool MayAccess(const std::string& path, Access wanted, int* error) {
    const DWORD a = GetFileAttributesW(win32::Wide(path).c_str());
    int e = 0;
    if (a == INVALID_FILE_ATTRIBUTES)
        e = ENOENT;
    else if (wanted.write && (a & FILE_ATTRIBUTE_READONLY))
        e = EACCES;
    if (e == 0) return true;
    if (error) *error = e;
    return false;
}

uint32_t EffectiveUserId() {
    // The relative id that ends the user's security id (1001 and the like): what tells one
    // account of the machine from another, as a uid does.
    static const uint32_t id = [] {
        std::vector<BYTE> sid = win32::UserSidOf(GetCurrentProcess());
        if (sid.empty()) return 0u;
        const UCHAR count = *GetSidSubAuthorityCount(sid.data());
        return count ? static_cast<uint32_t>(*GetSidSubAuthority(sid.data(), count - 1)) : 0u;
    }();
    return id;
}

uint32_t RealUserId() {
    return EffectiveUserId();
}

bool IsAdministrator() {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size)) return false;
    BOOL member = FALSE;
    return CheckTokenMembership(nullptr, sid, &member) && member;
}

uint32_t ProcessId() {
    return static_cast<uint32_t>(GetCurrentProcessId());
}

std::string ProgramPath() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) return win32::Utf8(buffer.data(), n);
        buffer.resize(buffer.size() * 2);  // the path was cut; ask again with room
    }
}

std::string MakeUniqueFolder(const std::string& prefix) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 6; ++i) name += kChars[random() % (sizeof kChars - 1)];
        // A new folder under the user's profile inherits the profile's access list: theirs.
        if (CreateDirectoryW(win32::Wide(name).c_str(), nullptr)) return name;
        if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
    }
    return {};
}

bool StandardOutputIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void SetEnvironment(const std::string& name, const std::string& value) {
    // Both the C runtime's copy (getenv) and the process's own (programs started later).
    // An empty value removes the variable, as the C runtime does.
    _putenv_s(name.c_str(), value.c_str());
    SetEnvironmentVariableW(win32::Wide(name).c_str(),
                            value.empty() ? nullptr : win32::Wide(value).c_str());
}

bool RuntimeFolderFromEnvironment() {
    return false;
}

}  // namespace kestrix::platform
