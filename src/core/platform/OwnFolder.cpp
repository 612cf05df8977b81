/*
 * Opens folders for the program's own files one path component at a time through directory
 * descriptors, so every check is made with fstat on what was actually opened, not on a name that
 * could be swapped afterwards. Rule::Own checks only the last folder; any other rule checks every
 * folder from the start and makes the one asked for, and any it creates, private. An OwnFolder
 * keeps its folder's descriptor, which Sub, Links, Has and Append use as their base. Port-node
 * ownership checks and the home, state and data folder lookups sit beside it.
 */
#include "core/platform/OwnFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kestrix::platform {

namespace {

// Owner-only modes: checked folders are reset to 0700 and appended files to 0600.
constexpr mode_t kPrivateMode = 0700;
constexpr mode_t kOwnFileMode = 0600;
// Groups that own serial lines on the distributions we run on.
constexpr const char* kSerialGroups[] = {"tty", "dialout", "uucp"};

// For display only: Join("", "a") is "a", Join("/", "a") is "/a" and Join("x", "a") is "x/a".
std::string Join(const std::string& shown, const std::string& name) {
    if (shown.empty()) return name;
    return shown.back() == '/' ? shown + name : shown + "/" + name;
}

std::string Reason(const std::string& shown, int code) {
    return shown + ": " + std::strerror(code);
}

// A folder on the way to a private folder: whoever may change it may swap what lies below.
std::string CheckAncestor(const struct stat& st, const std::string& shown) {
    // Unlike CheckOwn and CheckPrivate, root is accepted as owner, since folders such as / and
    // /home are root's.
    if (!S_ISDIR(st.st_mode)) return shown + " is not a folder";
    if (st.st_uid != 0 && st.st_uid != getuid()) return shown + " belongs to another user";
    // A world-writable folder is safe to pass through only when sticky (as /tmp): others may
    // add names there, but not rename or remove ours.
    if (OthersMayWrite(st.st_mode) && !(st.st_mode & S_ISVTX))
        return shown + " may be changed by other users";
    return {};
}

std::string CheckOwn(const struct stat& st, const std::string& shown) {
    if (!S_ISDIR(st.st_mode)) return shown + " is not a folder";
    if (st.st_uid != getuid()) return shown + " belongs to another user";
    if (OthersMayWrite(st.st_mode)) return shown + " may be changed by other users";
    return {};
}

std::string CheckPrivate(int fd, const struct stat& st, const std::string& shown) {
    if (!S_ISDIR(st.st_mode)) return shown + " is not a folder";
    if (st.st_uid != getuid()) return shown + " belongs to another user";
    // Someone may already have put something in a folder others could write: not taken over.
    if (OthersMayWrite(st.st_mode)) return shown + " may be changed by other users";
    // Only the 07777 bits are compared, so setgid or sticky bits are cleared too; a failing fchmod
    // refuses the folder.
    if ((st.st_mode & 07777) != kPrivateMode && fchmod(fd, kPrivateMode) != 0)
        return Reason(shown, errno);
    return {};
}

bool IsLink(int dir, const std::string& name) {
    struct stat st {};
    return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens the folder `name` in `dir` without following a link, creating it (0700) when missing
// and `create` is set. A link is followed only when `mayFollow`.
int OpenStep(int dir, const std::string& name, bool create, bool mayFollow, bool* created) {
    // A failed open then mkdirat retries the open; EEXIST means another process made the name
    // meanwhile. Three rounds without an open give EAGAIN.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return fd;
        const int e = errno;
        if (e == ENOENT && create) {
            if (mkdirat(dir, name.c_str(), kPrivateMode) == 0) {
                *created = true;
            } else if (errno != EEXIST) {
                return -1;
            }
            continue;
        }
        // Only a link may be followed this way; a plain file under the name still fails.
        if ((e == ELOOP || e == ENOTDIR) && mayFollow && IsLink(dir, name))
            return openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // A link is reported as ELOOP whichever of ELOOP or ENOTDIR the open gave, so callers
        // choose LinkRefusal from errno alone.
        errno = e == ENOTDIR && IsLink(dir, name) ? ELOOP : e;
        return -1;
    }
    errno = EAGAIN;
    return -1;
}

// The `<=` lets the part after the final slash be read. "/a//./b/" gives {"a", "b"}; ".." is kept
// so that Open can refuse it.
std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t cut = path.find('/', start);
        if (cut == std::string::npos) cut = path.size();
        std::string part = path.substr(start, cut - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = cut + 1;
    }
    return parts;
}

std::string LinkRefusal(const std::string& shown) {
    return shown + " is a symbolic link; a folder of the user's own is expected";
}

// The buffer doubles on ERANGE up to 1 MiB; a missing group, or one still too large, gives
// nullopt.
std::optional<gid_t> GroupId(const char* name) {
    std::vector<char> buffer(4096);
    group g{};
    group* found = nullptr;
    while (getgrnam_r(name, &g, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (!found) return std::nullopt;
    return found->gr_gid;
}

}  // namespace

OwnFolder::OwnFolder(OwnFolder&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
    // The moved-from object holds -1, so its destructor closes nothing.
    other.fd_ = -1;
}

OwnFolder& OwnFolder::operator=(OwnFolder&& other) noexcept {
    // Self-assignment is skipped, or the descriptor would be closed and then kept.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

OwnFolder::~OwnFolder() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<OwnFolder> OwnFolder::Open(const std::string& path, Rule rule, bool create,
                                         std::string* error) {
    auto fail = [error](std::string why) {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    // Empty and "." parts are dropped, so "", "/" or "./" name no folder.
    const std::vector<std::string> parts = Components(path);
    if (parts.empty()) return fail("no folder named");
    for (const std::string& part : parts)
        if (part == "..") return fail(path + ": a folder path without \"..\" is expected");
    const bool absolute = !path.empty() && path.front() == '/';
    std::string shown = absolute ? "/" : "";

    if (rule == Rule::Own) {
        // The way to the folder is the user's choice; the folder itself must be theirs.
        std::string parent = absolute ? "/" : ".";
        // The parent is every part but the last: "a/b/c" gives "a/b", "/x" gives "/", "c" gives
        // ".".
        for (size_t i = 0; i + 1 < parts.size(); ++i)
            parent = Join(parent == "." ? "" : parent, parts[i]);
        int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // A missing parent is made by recursing with Rule::Own, which climbs until a folder
        // exists; each one made is 0700 and this user's.
        if (dir < 0 && create && errno == ENOENT) {
            // Missing parents (~/.local/state on a fresh account) are made private too.
            std::string ignored;
            if (Open(parent, Rule::Own, true, &ignored))
                dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        if (dir < 0) return fail(Reason(parent, errno));
        bool created = false;
        // A link as the last name is refused even when it leads to a folder of this user's.
        const int fd = OpenStep(dir, parts.back(), create, false, &created);
        const int e = errno;
        ::close(dir);
        if (fd < 0) return fail(e == ELOOP ? LinkRefusal(path) : Reason(path, e));
        // Wrapping fd at once has the OwnFolder close it on every failure return below.
        OwnFolder folder(fd, path);
        struct stat st {};
        if (fstat(fd, &st) != 0) return fail(Reason(path, errno));
        if (std::string why = CheckOwn(st, path); !why.empty()) return fail(why);
        // What is written here is the user's alone to read.
        if ((st.st_mode & 07777) != kPrivateMode) fchmod(fd, kPrivateMode);
        return folder;
    }

    // Any other rule walks from / or . itself, so the starting folder must pass CheckAncestor too.
    int fd = ::open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(Reason(absolute ? "/" : ".", errno));
    OwnFolder current(fd, absolute ? "/" : ".");
    struct stat st {};
    if (fstat(fd, &st) != 0) return fail(Reason(current.path_, errno));
    if (std::string why = CheckAncestor(st, current.path_); !why.empty()) return fail(why);
    bool createdChain = false;
    for (size_t i = 0; i < parts.size(); ++i) {
        const bool leaf = i + 1 == parts.size();
        shown = Join(shown, parts[i]);
        // Neither the folder nor its parent is ever reached through a link; higher up, a link
        // root placed in a folder only root may change is the system's layout (/home ->
        // /var/home) and is followed.
        const bool systemLink =
            st.st_uid == 0 && !OthersMayWrite(st.st_mode) && i + 2 < parts.size();
        // In the systemLink test, i + 2 < parts.size() keeps the last folder and its parent from
        // being followed: for /home/u/.local/state a link at home (i = 0) or u (i = 1) may be
        // followed, one at .local (i = 2) or state never.
        bool created = false;
        const int next = OpenStep(current.fd_, parts[i], create, systemLink, &created);
        if (next < 0) return fail(errno == ELOOP ? LinkRefusal(shown) : Reason(shown, errno));
        current = OwnFolder(next, shown);
        if (fstat(next, &st) != 0) return fail(Reason(shown, errno));
        // Once any folder was made, every folder below it is held to CheckPrivate, even one found
        // already there.
        createdChain = createdChain || created;
        // The folder asked for and every folder made for it are the user's alone; the folders
        // above them only have to be out of other users' reach.
        std::string why =
            leaf || createdChain ? CheckPrivate(next, st, shown) : CheckAncestor(st, shown);
        if (!why.empty()) return fail(why);
        // CheckPrivate may have changed the mode with fchmod, so st is brought in line for the
        // next round's systemLink test, which reads the parent's stat.
        if (created || leaf) st.st_mode = S_IFDIR | kPrivateMode;
    }
    // The caller's spelling is kept; shown was rebuilt from the parts, so "/a//b/" became "/a/b".
    current.path_ = path;
    return current;
}

std::optional<OwnFolder> OwnFolder::Sub(const std::string& name, bool create,
                                        std::string* error) const {
    const std::string shown = Join(path_, name);
    bool created = false;
    // Sub never follows a link and holds the subfolder to CheckPrivate, as Open does with its
    // leaf.
    const int fd = OpenStep(fd_, name, create, false, &created);
    if (fd < 0) {
        if (error) *error = errno == ELOOP ? LinkRefusal(shown) : Reason(shown, errno);
        return std::nullopt;
    }
    OwnFolder sub(fd, shown);
    struct stat st {};
    std::string why = fstat(fd, &st) != 0 ? Reason(shown, errno) : CheckPrivate(fd, st, shown);
    if (!why.empty()) {
        if (error) *error = why;
        return std::nullopt;
    }
    return sub;
}

std::vector<OwnFolder::Link> OwnFolder::Links() const {
    std::vector<Link> links;
    // readdir works on a duplicate because closedir closes the descriptor it was given, and fd_
    // must stay open.
    const int fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return links;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return links;
    }
    // The duplicate shares its read offset with fd_, so the listing is rewound to start at the
    // first entry.
    rewinddir(dir);
    while (dirent* e = readdir(dir)) {
        if (!IsLink(fd_, e->d_name)) continue;
        char target[PATH_MAX];
        const ssize_t n = readlinkat(fd_, e->d_name, target, sizeof target);
        // readlinkat does not end the text with a NUL; a target filling the whole buffer may be
        // cut short and is skipped, as are failed reads.
        if (n <= 0 || static_cast<size_t>(n) >= sizeof target) continue;
        links.push_back({e->d_name, std::string(target, static_cast<size_t>(n))});
    }
    closedir(dir);
    return links;
}

bool OwnFolder::Has(const std::string& name) const {
    struct stat st {};
    // A dangling link still counts, since the link itself is looked at.
    return fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::FILE* OwnFolder::Append(const std::string& name, std::string* error) const {
    const std::string shown = Join(path_, name);
    // Non-blocking, so that a FIFO planted under the name cannot hold the open.
    const int fd =
        openat(fd_, name.c_str(),
               O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, kOwnFileMode);
    if (fd < 0) {
        if (error) *error = errno == ELOOP ? shown + " is a symbolic link" : Reason(shown, errno);
        return nullptr;
    }
    struct stat st {};
    std::string why;
    if (fstat(fd, &st) != 0)
        why = Reason(shown, errno);
    else if (!S_ISREG(st.st_mode))
        why = shown + " is not a plain file";
    else if (st.st_uid != getuid())
        why = shown + " belongs to another user";
    else if (st.st_nlink != 1)
        why = shown + " has other names (a hard link)";
    else if ((st.st_mode & 07777) != kOwnFileMode && fchmod(fd, kOwnFileMode) != 0)
        why = Reason(shown, errno);
    std::FILE* file = nullptr;
    if (why.empty()) {
        // O_NONBLOCK is dropped once the file is known to be a regular file, so later writes block
        // as usual; F_SETFL ignores the access-mode bits passed.
        fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
        file = fdopen(fd, "a");
        if (!file) why = Reason(shown, errno);
    }
    // On any refusal the descriptor is closed here; once fdopen succeeds, fclose of the returned
    // file closes it.
    if (!file) {
        ::close(fd);
        if (error) *error = why;
    }
    return file;
}

// Trusted means this user's, or root's with the group of tty, dialout or uucp as looked up by
// name; a root node of any other group is refused.
bool IsTrustedPortOwner(unsigned uid, unsigned gid) {
    if (uid == getuid()) return true;
    if (uid != 0) return false;
    for (const char* name : kSerialGroups)
        if (auto id = GroupId(name); id && *id == gid) return true;
    return false;
}

std::string RefusedPortNode(const std::string& node) {
    struct stat st {};
    // stat follows links, so a link to a device node is judged by the node it reaches.
    if (::stat(node.c_str(), &st) != 0) return std::strerror(errno);
    if (!S_ISCHR(st.st_mode)) return "not a character device";
    if (!IsTrustedPortOwner(st.st_uid, st.st_gid)) return "belongs to another user";
    return {};
}

std::string HomeFolder() {
    // A set, non-empty HOME wins; else the password entry is asked; empty means neither knew.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_dir;
    return {};
}

// The base directory rules: a relative folder in the variable is to be ignored.
std::string StateHome() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative value, such as XDG_STATE_HOME=state, is ignored and ~/.local/state used instead.
    return state && *state == '/' ? std::string(state) : HomeFolder() + "/.local/state";
}

std::string DataHome() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return data;
    const std::string home = HomeFolder();
    return home.empty() ? std::string() : home + "/.local/share";
}

UserFolderNames StateHomeNames() {
    return {"XDG_STATE_HOME", "$XDG_STATE_HOME", "~/.local/state"};
}

UserFolderNames DataHomeNames() {
    return {"XDG_DATA_HOME", "$XDG_DATA_HOME", "~/.local/share"};
}

bool IsWritableFolderOtherThanHome(const std::string& folder) {
    struct stat st {
    }, home{};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        access(folder.c_str(), W_OK | X_OK) != 0)
        return false;
    const std::string homePath = HomeFolder();
    // Home is compared by device and inode, so another spelling or a link to it still counts as
    // home; when home is unknown or cannot be stat'ed, any writable folder passes.
    return homePath.empty() || ::stat(homePath.c_str(), &home) != 0 || home.st_dev != st.st_dev ||
           home.st_ino != st.st_ino;
}

}  // namespace kestrix::platform
