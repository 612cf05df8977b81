// The pass-through interface's hardware on Linux: the configured USB devices in sysfs.

#include "core/platform/PassThruPresence.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

namespace kestrix::platform {

namespace fs = std::filesystem;

namespace {

std::optional<uint16_t> ReadHexFile(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return PassThruPresence::ParseHex16(line);
}

}  // namespace

bool PassThruPresence::IsUsbDevicePresent() const {
    if (usbIds_.empty()) return false;
    std::error_code ec;
    fs::directory_iterator it(fs::path(sysfsRoot_) / "bus/usb/devices", ec);
    if (ec) return false;
    // Devices come and go while we look: a vanished entry is skipped, not an error.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto vendor = ReadHexFile(it->path() / "idVendor");
        auto product = ReadHexFile(it->path() / "idProduct");
        if (!vendor || !product) continue;  // interfaces carry no ids
        for (const UsbId& id : usbIds_)
            if (id.vendor == *vendor && id.product == *product) return true;
    }
    return false;
}

bool PassThruPresence::IsInterfacePresent() const {
    return false;
}

}  // namespace kestrix::platform
