/*
 * Copies the port numbers the platform port map lists, in the map's order, into the caller's
 * vector, optionally skipping its VCP group.
 */
#include "core/device/SearchUsbPort.h"

#include "core/platform/PortMap.h"

namespace kestrix {

int CSearchUsbPort::Scan(std::vector<int>& ports, bool includeVcp) {
    ports.clear();
    for (const auto& entry : platform::PortMap::Current().List()) {
        if (entry.group == platform::PortMap::Group::Vcp && !includeVcp) continue;
        ports.push_back(entry.number);
    }
    return static_cast<int>(ports.size());
}

}  // namespace kestrix
