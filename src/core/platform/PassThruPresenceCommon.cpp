// The pass-through interface's presence as every system decides it: the marker and the
// configuration; each system looks for the configured hardware in its own file.

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include "core/platform/PassThruPresence.h"
#include "core/platform/PortMap.h"
#include "core/platform/Settings.h"

namespace kestrix::platform {

namespace fs = std::filesystem;

namespace {

// Strips trailing newlines and spaces, then leading spaces; tabs and carriage returns stay and
// make the later parse fail.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return text;
}

// All of `text` as a hexadecimal number.
std::optional<uint32_t> ParseHex(std::string_view text) {
    // Eight digits always fit in uint32_t, so a longer item is refused before parsing; an empty
    // item is refused too.
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // The digits must run to the end: "12g" and "0x12" stop early and are refused, and unsigned
    // parsing accepts no sign.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<uint16_t> PassThruPresence::ParseHex16(std::string_view text) {
    text = Trimmed(text);
    // At most four digits after trimming, so the cast below keeps every bit: "ffff" gives 65535,
    // "10000" is refused.
    if (text.size() > 4) return std::nullopt;
    auto value = ParseHex(text);
    if (!value) return std::nullopt;
    return static_cast<uint16_t>(*value);
}

PassThruPresence::PassThruPresence(std::string portMapFolder, std::string sysfsRoot,
                                   std::vector<UsbId> usbIds,
                                   std::vector<InterfaceClass> interfaceClasses)
    : portMapFolder_(std::move(portMapFolder)),
      sysfsRoot_(std::move(sysfsRoot)),
      usbIds_(std::move(usbIds)),
      interfaceClasses_(std::move(interfaceClasses)) {}

PassThruPresence PassThruPresence::FromEnvironment() {
    // The variable wins over the settings file; when neither is set the value is empty and no ids
    // are configured.
    const std::string ids = LookUpSetting(kSettingsFile, kUsbIdsKey, kUsbIdsEnv).setting.value;
    const std::string classes =
        LookUpSetting(kSettingsFile, kInterfaceClassKey, kInterfaceClassEnv).setting.value;
    PortMap ports = PortMap::Current();
    return PassThruPresence(ports.folder(), ports.sysfsRoot(), ParseUsbIds(ids),
                            ParseInterfaceClasses(classes));
}

// Each comma-separated item is split at its first colon, so " 1234:abcd " gives {0x1234, 0xabcd},
// "1:2:3" fails on "2:3" and is skipped, and repeated pairs are kept.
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

std::vector<PassThruPresence::InterfaceClass> PassThruPresence::ParseInterfaceClasses(
    const std::string& text) {
    std::vector<InterfaceClass> classes;
    std::stringstream items(text);
    std::string item;
    while (std::getline(items, item, ',')) {
        std::string_view v = Trimmed(item);
        // Braces are dropped only as a pair around 36 characters; one brace alone leaves 37
        // characters and the item is skipped.
        if (v.size() == 38 && v.front() == '{' && v.back() == '}') v = v.substr(1, 36);
        // 8-4-4-4-12 hexadecimal digits.
        if (v.size() != 36 || v[8] != '-' || v[13] != '-' || v[18] != '-' || v[23] != '-') continue;
        auto hex = [v](size_t at, size_t digits) { return ParseHex(v.substr(at, digits)); };
        InterfaceClass c;
        auto d1 = hex(0, 8), d2 = hex(9, 4), d3 = hex(14, 4);
        bool ok = d1 && d2 && d3;
        for (size_t i = 0; ok && i < 8; ++i) {
            // The first two bytes of data4 come from the fourth group (offsets 19 and 21), the
            // other six from the fifth (i=2 at 24 up to i=7 at 34).
            auto byte = hex(i < 2 ? 19 + 2 * i : 24 + 2 * (i - 2), 2);
            ok = byte.has_value();
            if (ok) c.data4[i] = static_cast<uint8_t>(*byte);
        }
        if (!ok) continue;
        c.data1 = static_cast<uint32_t>(*d1);
        c.data2 = static_cast<uint16_t>(*d2);
        c.data3 = static_cast<uint16_t>(*d3);
        classes.push_back(c);
    }
    return classes;
}

bool PassThruPresence::Mark(const std::string& portMapFolder, bool present, std::string* error) {
    fs::path marker = fs::path(portMapFolder) / kMarkerName;
    std::error_code ec;
    if (!present) {
        // Removing a marker that is not there returns false without setting ec, so it counts as
        // success.
        fs::remove(marker, ec);
    } else if (!fs::exists(marker, ec)) {
        // The stream reports nothing back, so the file is looked for again and a missing one
        // becomes an I/O error.
        std::ofstream(marker).flush();
        if (!fs::exists(marker, ec) && !ec) ec = std::make_error_code(std::errc::io_error);
    }
    if (ec && error)
        *error = "cannot " + std::string(present ? "create " : "remove ") + marker.string() + ": " +
                 ec.message();
    return !ec;
}

bool PassThruPresence::IsPresent() const {
    // The marker is checked first, and the sysfs scan runs only when neither the marker nor an
    // interface class is found.
    return IsMarked() || IsInterfacePresent() || IsUsbDevicePresent();
}

bool PassThruPresence::IsMarked() const {
    // An empty folder would make the marker a path relative to the working folder, so no folder
    // means not marked.
    if (portMapFolder_.empty()) return false;
    std::error_code ec;
    // An error while checking, such as a denied search, makes exists return false and counts as
    // not marked.
    return fs::exists(fs::path(portMapFolder_) / kMarkerName, ec);
}

}  // namespace kestrix::platform
