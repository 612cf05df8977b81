// Port names from outside: sysfs tty names with their drivers, port-map folder link names and
// COM numbers written after the first three characters of a name.
#include <cstdlib>
#include <string>

#include "core/platform/PortMap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrix::platform;
    const std::string text(reinterpret_cast<const char*>(data), size);
    // name, then driver after the first NUL (a kernel name cannot hold one).
    const size_t cut = text.find('\0');
    const std::string name = text.substr(0, cut);
    const std::string driver = cut == std::string::npos ? "" : text.substr(cut + 1);

    const int number = PortNumberFromName(name);
    if (number < -1) std::abort();

    if (auto entry = PortMap::SysfsEntry(name, driver)) {
        if (entry->comName != "COM" + std::to_string(entry->number)) std::abort();
        if (PortNumberFromName(entry->comName) != entry->number) std::abort();
        if (entry->devNode != "/dev/" + name) std::abort();
        const bool cdc = entry->group == PortMap::Group::Cdc;
        if (cdc ? entry->number < 1 || entry->number >= PortMap::kVcpNumberBase + 1000000
                : entry->number < PortMap::kVcpNumberBase)
            std::abort();
        if (name.find('/') != std::string::npos) std::abort();  // a node outside /dev
    }
    const int folder = PortMap::FolderComNumber(name);
    if (folder >= 0 && ("COM" + std::to_string(folder) != name || folder != number)) std::abort();
    return 0;
}
