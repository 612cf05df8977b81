/*
 * Hands port-name parsing to the platform's port map.
 */
#include "core/workflows/PortNames.h"

#include "core/platform/PortMap.h"

namespace kestrix {

int PortNumberOf(const std::string& name) {
    return platform::PortNumberFromName(name);
}

}  // namespace kestrix
