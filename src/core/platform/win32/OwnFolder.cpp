#include "core/platform/OwnFolder.h"

#include <windows.h>

#include <cstdlib>
#include <filesystem>

#include "core/platform/FileSystem.h"
#include "core/platform/win32/Win32Text.h"

namespace kestrix::platform {

namespace fs = std::filesystem;

// On Windows a folder under the user's profile is out of other users' reach by its inherited
// access list; what is checked here is the part a user of the same account could still plant:
// no component of the way may be a link or a junction (a reparse point), and the folder must be
// a folder. The held "descriptor" only marks the object as open.

namespace {

fs::path P(const std::string& utf8) {
    return fs::path(win32::Wide(utf8));
}

std::string S(const fs::path& p) {
    return win32::Utf8(p.wstring());
}

bool IsReparsePoint(const fs::path& p) {
    const DWORD a = GetFileAttributesW(p.wstring().c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

OwnFolder::OwnFolder(OwnFolder&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
}

OwnFolder& OwnFolder::operator=(OwnFolder&& other) noexcept {
    if (this != &other) {
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

OwnFolder::~OwnFolder() = default;

std::optional<OwnFolder> OwnFolder::Open(const std::string& path, Rule, bool create,
                                         std::string* error) {
    const fs::path folder = P(path);
    fs::path way;
    for (const fs::path& part : folder) {
        way /= part;
        if (!way.has_relative_path()) continue;  // the drive or root
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(way, ec);
        if (!fs::exists(st)) {
            if (!create || !fs::create_directory(way, ec)) {
                if (error) *error = S(way) + ": no such folder";
                return std::nullopt;
            }
            continue;
        }
        if (fs::is_symlink(st) || IsReparsePoint(way)) {
            if (error) *error = S(way) + " is a link";
            return std::nullopt;
        }
        if (!fs::is_directory(st)) {
            if (error) *error = S(way) + " is not a folder";
            return std::nullopt;
        }
    }
    return OwnFolder(0, path);
}

std::optional<OwnFolder> OwnFolder::Sub(const std::string& name, bool create,
                                        std::string* error) const {
    if (name.empty() || name.find_first_of("/\\:") != std::string::npos || name == "." ||
        name == "..") {
        if (error) *error = "'" + name + "' is not a plain name";
        return std::nullopt;
    }
    return Open(S(P(path_) / P(name)), Rule::Private, create, error);
}

std::vector<OwnFolder::Link> OwnFolder::Links() const {
    std::vector<Link> links;
    std::error_code ec;
    for (fs::directory_iterator it(P(path_), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code lec;
        if (!it->is_symlink(lec)) continue;
        const fs::path target = fs::read_symlink(it->path(), lec);
        if (!lec) links.push_back({S(it->path().filename()), S(target)});
    }
    return links;
}

bool OwnFolder::Has(const std::string& name) const {
    std::error_code ec;
    return fs::exists(fs::symlink_status(P(path_) / P(name), ec));
}

std::FILE* OwnFolder::Append(const std::string& name, std::string* error) const {
    const fs::path file = P(path_) / P(name);
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(file, ec);
    if (fs::exists(st) &&
        (fs::is_symlink(st) || IsReparsePoint(file) || !fs::is_regular_file(st))) {
        if (error) *error = S(file) + " is not a regular file";
        return nullptr;
    }
    std::FILE* f = _wfopen(file.wstring().c_str(), L"ab");
    if (!f && error) *error = S(file) + ": cannot be opened";
    return f;
}

bool IsTrustedPortOwner(unsigned, unsigned) {
    return true;
}

std::string RefusedPortNode(const std::string&) {
    return {};
}

std::string HomeFolder() {
    if (const char* home = std::getenv("USERPROFILE"); home && *home) return home;
    return {};
}

// The local application data folder: %LOCALAPPDATA%, else the profile's AppData\Local.
std::string StateHome() {
    if (const char* local = std::getenv("LOCALAPPDATA"); local && fs::path(local).is_absolute())
        return local;
    const std::string home = HomeFolder();
    return home.empty() ? std::string() : (fs::path(home) / "AppData" / "Local").string();
}

std::string DataHome() {
    return StateHome();
}

UserFolderNames StateHomeNames() {
    return {"LOCALAPPDATA", "%LOCALAPPDATA%", "%USERPROFILE%\\AppData\\Local"};
}

UserFolderNames DataHomeNames() {
    return StateHomeNames();
}

bool IsWritableFolderOtherThanHome(const std::string& folder) {
    std::error_code ec;
    if (!fs::is_directory(P(folder), ec)) return false;
    const std::string home = HomeFolder();
    if (!home.empty() && fs::equivalent(P(folder), P(home), ec)) return false;
    // The program's own folder (where the Start menu starts it) is the installation's, shared by
    // every user and removed with it: what one user's run writes belongs in that user's profile.
    const fs::path program = P(ProgramPath()).parent_path();
    if (!program.empty() && fs::equivalent(P(folder), program, ec)) return false;
    return MayAccess(folder, {true, true, true});
}

}  // namespace kestrix::platform
