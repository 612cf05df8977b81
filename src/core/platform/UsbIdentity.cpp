#include "core/platform/UsbIdentity.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "core/platform/InProcessPort.h"

namespace kestrix::platform {

namespace fs = std::filesystem;

namespace {

// sysfs attribute files hold one short line.
std::string ReadAttribute(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (line.size() > 128) line.resize(128);
    return line;
}

// The USB device a tty belongs to: the nearest folder above the tty's device that carries
// idVendor (the tty's device is the USB interface, or a serial bridge's port below it).
fs::path UsbDeviceOf(const fs::path& sysfsRoot, const std::string& kernelName) {
    std::error_code ec;
    fs::path dev = fs::canonical(sysfsRoot / "class" / "tty" / kernelName / "device", ec);
    if (ec) return {};
    const fs::path root = fs::canonical(sysfsRoot, ec);
    for (int depth = 0; depth < 6 && !dev.empty() && dev != root && dev != dev.root_path();
         ++depth) {
        if (fs::exists(dev / "idVendor", ec)) return dev;
        dev = dev.parent_path();
    }
    return {};
}

// The USB device behind a port, following a port-map link to a real tty; empty for none.
fs::path UsbDeviceOfEntry(const PortMap& map, const PortMap::Entry& entry) {
    if (map.sysfsRoot().empty()) return {};
    std::error_code ec;
    const fs::path node = fs::canonical(entry.devNode, ec);
    const std::string kernelName = (ec ? fs::path(entry.devNode) : node).filename().string();
    return kernelName.empty() ? fs::path() : UsbDeviceOf(map.sysfsRoot(), kernelName);
}

}  // namespace

std::string UsbDeviceKey(const PortMap& map, const PortMap::Entry& entry) {
    if (const fs::path usb = UsbDeviceOfEntry(map, entry); !usb.empty()) {
        return UsbKeyOf(ReadAttribute(usb / "idVendor"), ReadAttribute(usb / "idProduct"),
                        ReadAttribute(usb / "serial"), usb.filename().string());
    }
    return PortMapKeyOf(entry);
}

std::string ConnectionOf(const PortMap& map, const PortMap::Entry& entry) {
    // A port inside this process has a node of its own for each plugging.
    if (InProcessPorts::IsNode(entry.devNode)) return "node:" + entry.devNode;
    std::string id;
    struct stat st {};
    if (!map.folder().empty()) {
        const fs::path link = fs::path(map.folder()) /
                              (entry.group == PortMap::Group::Cdc ? "cdc" : "vcp") / entry.comName;
        // A symbolic link's times change only when it is made (or renamed into place).
        if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            id += "link:" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_ctim.tv_sec) +
                  "." + std::to_string(st.st_ctim.tv_nsec) + " ";
    }
    if (stat(entry.devNode.c_str(), &st) == 0)
        id += "node:" + entry.devNode + ":" + std::to_string(st.st_ino) + ":" +
              std::to_string(st.st_rdev);
    const fs::path usb = UsbDeviceOfEntry(map, entry);
    if (!usb.empty())
        id += " usb:" + KeyWord(ReadAttribute(usb / "busnum")) + ":" +
              KeyWord(ReadAttribute(usb / "devnum"));
    return id;
}

}  // namespace kestrix::platform
