#include "core/platform/PassThruPresence.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include "core/platform/PortMap.h"
#include "core/platform/Settings.h"

namespace kestrix::platform {

namespace fs = std::filesystem;

namespace {

std::optional<uint16_t> ParseHex16(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.empty() || text.size() > 4) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return static_cast<uint16_t>(value);
}

std::optional<uint16_t> ReadHexFile(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return ParseHex16(line);
}

}  // namespace

PassThruPresence::PassThruPresence(std::string portMapFolder, std::string sysfsRoot,
                                   std::vector<UsbId> usbIds)
    : portMapFolder_(std::move(portMapFolder)),
      sysfsRoot_(std::move(sysfsRoot)),
      usbIds_(std::move(usbIds)) {}

PassThruPresence PassThruPresence::FromEnvironment() {
    const std::string ids = LookUpSetting(kSettingsFile, kUsbIdsKey, kUsbIdsEnv).setting.value;
    PortMap ports = PortMap::Current();
    return PassThruPresence(ports.folder(), ports.sysfsRoot(), ParseUsbIds(ids));
}

std::vector<PassThruPresence::UsbId> PassThruPresence::ParseUsbIds(const std::string& text) {
    std::vector<UsbId> ids;
    std::stringstream items(text);
    std::string item;
    while (std::getline(items, item, ',')) {
        auto colon = item.find(':');
        if (colon == std::string::npos) continue;
        auto vendor = ParseHex16(std::string_view(item).substr(0, colon));
        auto product = ParseHex16(std::string_view(item).substr(colon + 1));
        if (vendor && product) ids.push_back({*vendor, *product});
    }
    return ids;
}

bool PassThruPresence::Mark(const std::string& portMapFolder, bool present, std::string* error) {
    fs::path marker = fs::path(portMapFolder) / kMarkerName;
    std::error_code ec;
    if (!present) {
        fs::remove(marker, ec);
    } else if (!fs::exists(marker, ec)) {
        std::ofstream(marker).flush();
        if (!fs::exists(marker, ec) && !ec) ec = std::make_error_code(std::errc::io_error);
    }
    if (ec && error)
        *error = "cannot " + std::string(present ? "create " : "remove ") + marker.string() + ": " +
                 ec.message();
    return !ec;
}

bool PassThruPresence::IsPresent() const {
    return IsMarked() || IsUsbDevicePresent();
}

bool PassThruPresence::IsMarked() const {
    if (portMapFolder_.empty()) return false;
    std::error_code ec;
    return fs::exists(fs::path(portMapFolder_) / kMarkerName, ec);
}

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

}  // namespace kestrix::platform
