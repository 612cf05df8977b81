#include "gui/shell/RuntimeFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/shell/UserFolders.h"

namespace kestrix {

namespace {

// What Qt asks of a runtime folder: this user's, and nobody else's to enter.
bool IsPrivateFolder(const char* path, bool followLink) {
    struct stat st {};
    const int got = followLink ? stat(path, &st) : lstat(path, &st);
    return got == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
           (st.st_mode & 0777) == 0700 && access(path, R_OK | W_OK | X_OK) == 0;
}

}  // namespace

std::string EnsurePrivateRuntimeFolder(const std::string& base) {
    const char* current = std::getenv("XDG_RUNTIME_DIR");
    if (current != nullptr && *current != '\0' && IsPrivateFolder(current, true)) return {};

    // Fixed before the variable changes: the port map's default follows it.
    FixPortMapFolder();

    std::string folder;
    const std::string own = base + "/kestrix-" + std::to_string(getuid());
    // /tmp is shared: a name another user took first, a link planted there or a parent
    // renamed under us is never used; each folder on the way is opened and checked in turn.
    std::string refused;
    if (OpenPrivateFolder(own + "/runtime", &refused)) {
        folder = own + "/runtime";
    } else {
        std::string pattern = base + "/kestrix-runtime-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) return {};
        folder = name.data();
    }
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    return folder;
}

}  // namespace kestrix
