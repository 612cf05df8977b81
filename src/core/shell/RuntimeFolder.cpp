#include "core/shell/RuntimeFolder.h"

#include <cstdlib>

#include "core/platform/FileSystem.h"
#include "core/platform/ProcessInfo.h"
#include "core/shell/UserFolders.h"

namespace kestrix {

namespace {

// What Qt asks of a runtime folder: this user's, and nobody else's to enter.
bool IsPrivateFolder(const char* path, bool followLink) {
    const platform::PathStatus st = platform::StatusOf(path, followLink);
    return st.kind == platform::PathStatus::Kind::Folder && st.owner == platform::RealUserId() &&
           st.mode == 0700 &&
           platform::MayAccess(path, {.read = true, .write = true, .execute = true});
}

}  // namespace

std::string EnsurePrivateRuntimeFolder(const std::string& base) {
    if (!platform::RuntimeFolderFromEnvironment()) return {};
    const char* current = std::getenv("XDG_RUNTIME_DIR");
    if (current != nullptr && *current != '\0' && IsPrivateFolder(current, true)) return {};

    // Fixed before the variable changes: the port map's default follows it.
    FixPortMapFolder();

    std::string folder;
    const std::string own = base + "/kestrix-" + std::to_string(platform::RealUserId());
    // /tmp is shared: a name another user took first, a link planted there or a parent
    // renamed under us is never used; each folder on the way is opened and checked in turn.
    std::string refused;
    if (OpenPrivateFolder(own + "/runtime", &refused)) {
        folder = own + "/runtime";
    } else {
        folder = platform::MakeUniqueFolder(base + "/kestrix-runtime-");
        if (folder.empty()) return {};
    }
    platform::SetEnvironment("XDG_RUNTIME_DIR", folder);
    return folder;
}

bool InstancePeerIsThisUser(std::intptr_t handle) {
    return platform::LocalServerIsThisUser(handle);
}

}  // namespace kestrix
