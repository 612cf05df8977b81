#include "core/platform/UsbIdentity.h"

#include <cctype>
#include <filesystem>
#include <fstream>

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

std::string OneWord(std::string text) {
    for (char& c : text)
        if (c <= ' ' || c > '~') c = '_';
    return text;
}

// The USB device a tty belongs to: the nearest folder above the tty's device that carries
// idVendor (the tty's device is the USB interface, or a serial bridge's port below it).
fs::path UsbDeviceOf(const fs::path& sysfsRoot, const std::string& kernelName) {
    std::error_code ec;
    fs::path dev = fs::canonical(sysfsRoot / "class" / "tty" / kernelName / "device", ec);
    if (ec) return {};
    const fs::path root = fs::canonical(sysfsRoot, ec);
    for (int depth = 0; depth < 6 && !dev.empty() && dev != root && dev != dev.root_path(); ++depth) {
        if (fs::exists(dev / "idVendor", ec)) return dev;
        dev = dev.parent_path();
    }
    return {};
}

}  // namespace

std::string UsbDeviceKey(const PortMap& map, const PortMap::Entry& entry) {
    std::error_code ec;
    // The kernel name of the node, following a port-map link to a real tty.
    fs::path node = fs::canonical(entry.devNode, ec);
    const std::string kernelName = (ec ? fs::path(entry.devNode) : node).filename().string();
    if (!map.sysfsRoot().empty() && !kernelName.empty()) {
        fs::path usb = UsbDeviceOf(map.sysfsRoot(), kernelName);
        if (!usb.empty()) {
            const std::string ids = "usb:" + OneWord(ReadAttribute(usb / "idVendor")) + ":" +
                                    OneWord(ReadAttribute(usb / "idProduct"));
            const std::string serial = ReadAttribute(usb / "serial");
            if (!serial.empty()) return ids + ":sn:" + OneWord(serial);
            return ids + "@" + OneWord(usb.filename().string());
        }
    }
    const char* group = entry.group == PortMap::Group::Cdc ? "cdc" : "vcp";
    return std::string("map:") + group + ":" + entry.comName;
}

}  // namespace kestrix::platform
