#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace kestrix::platform {

// Whether a folder or file with these permission bits may be changed by someone other than its
// owner: its group or everyone. A group is no safer than the world (every user of the PC may be
// in "users"), so either bit refuses a folder that must be out of others' reach.
constexpr bool OthersMayWrite(uint32_t mode) {
    constexpr uint32_t kGroupWrite = 020, kWorldWrite = 02;
    return (mode & (kGroupWrite | kWorldWrite)) != 0;
}

// A folder checked to be this user's own, held open so that everything done in it happens
// relative to the folder that was checked, never to whatever a path names a moment later.
//
// Another user on the same machine is taken to be hostile: she may create a name in /tmp first,
// plant a symbolic link, or rename a parent folder between a check and its use. So a folder is
// opened one component at a time without following links, each component checked with fstat.
class OwnFolder {
  public:
    enum class Rule {
        // The port map and the runtime folder: every folder of the chain belongs to root or
        // to the user and nobody else may change it (a world-writable one only when sticky,
        // as /tmp); the folder itself is the user's and 0700 (tightened when it is ours).
        Private,
        // The log folder: the folder itself belongs to the user and nobody else may write in
        // it; the way to it is the user's choice (the working folder, the state folder).
        Own,
    };

    OwnFolder(OwnFolder&& other) noexcept;
    OwnFolder& operator=(OwnFolder&& other) noexcept;
    OwnFolder(const OwnFolder&) = delete;
    OwnFolder& operator=(const OwnFolder&) = delete;
    ~OwnFolder();

    // Opens `path` under `rule`, creating the missing folders (0700) when `create` is set.
    // None, with the reason in `error`, when a folder is missing or fails its check.
    static std::optional<OwnFolder> Open(const std::string& path, Rule rule, bool create,
                                         std::string* error);

    // A sub-folder (a plain name), under the Private rule.
    std::optional<OwnFolder> Sub(const std::string& name, bool create, std::string* error) const;

    // The symbolic links in this folder, name and target as written.
    struct Link {
        std::string name;
        std::string target;
    };
    std::vector<Link> Links() const;

    // Whether a file of that name is in the folder (a link counts, and is never followed).
    bool Has(const std::string& name) const;

    // Opens the file `name` for appending, created 0600 when missing: never through a link,
    // only a regular file of the user's own. None, with the reason, otherwise.
    std::FILE* Append(const std::string& name, std::string* error) const;

    const std::string& path() const { return path_; }

  private:
    OwnFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

// Whether a port may be opened on a node with this owner and group: the user's own (a
// simulated handheld's pseudo-terminal), or root's with a group of the serial lines (tty,
// dialout, uucp). Another user's pseudo-terminal never.
bool IsTrustedPortOwner(unsigned uid, unsigned gid);

// The target of a port-map link, checked before the port is listed: a character device whose
// owner passes IsTrustedPortOwner. Empty when fine, else why not ("not a character device").
std::string RefusedPortNode(const std::string& node);

// The home folder ($HOME, else the password database's; on Windows %USERPROFILE%).
std::string HomeFolder();

// The user's own base folders, as this system keeps them: what a program keeps between runs
// (its trace logs) and its data (the upgrade history). Linux: $XDG_STATE_HOME and
// $XDG_DATA_HOME when absolute, else ~/.local/state and ~/.local/share. Windows: the local
// application data folder (%LOCALAPPDATA%) for both. Empty when there is none.
std::string StateHome();
std::string DataHome();
// The variable each comes from first ("XDG_STATE_HOME", "LOCALAPPDATA"), how a help text names
// it ("$XDG_STATE_HOME", "%LOCALAPPDATA%") and the folder taken when it is not set.
struct UserFolderNames {
    const char* variable;
    const char* shown;
    const char* fallback;
};
UserFolderNames StateHomeNames();
UserFolderNames DataHomeNames();
// Whether `folder` may be written by this user and is not the home folder itself.
bool IsWritableFolderOtherThanHome(const std::string& folder);

}  // namespace kestrix::platform
