#include "core/platform/UsbIdentity.h"

namespace kestrix::platform {

// Windows keeps a port's COM number with its device: the number itself names the handheld
// behind it, as a port-map port's does on Linux.
std::string UsbDeviceKey(const PortMap&, const PortMap::Entry& entry) {
    const char* group = entry.group == PortMap::Group::Cdc ? "cdc" : "vcp";
    return std::string("map:") + group + ":" + entry.comName;
}

std::string ConnectionOf(const PortMap&, const PortMap::Entry& entry) {
    return "node:" + entry.devNode;
}

}  // namespace kestrix::platform
