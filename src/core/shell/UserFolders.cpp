/*
 * Thin wrappers that hand the desktop program's folder checks to the platform layer's port-map and
 * owned-folder rules.
 */
#include "core/shell/UserFolders.h"

#include "core/platform/OwnFolder.h"
#include "core/platform/PortMap.h"

namespace kestrix {

void FixPortMapFolder() {
    // Called for its side effect alone; the returned port map is discarded.
    platform::PortMap::Current();
}

bool EnsurePortMapFolder(std::string* error) {
    return platform::PortMap::EnsureFolder(platform::PortMap::Current().folder(), error);
}

bool OpenPrivateFolder(const std::string& path, std::string* refused) {
    return platform::OwnFolder::Open(path, platform::OwnFolder::Rule::Private, true, refused)
        .has_value();
}

}  // namespace kestrix
