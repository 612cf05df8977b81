#include "core/platform/UsbIdentity.h"

#include <cctype>

#include "core/platform/InProcessPort.h"
#include "core/platform/win32/SerialComm.h"
#include "core/platform/win32/Win32Text.h"

namespace kestrix::platform {

namespace {

// The four hexadecimal digits after `tag` ("VID_") in an instance id, lower case as on Linux;
// empty when they are not there.
std::string IdAfter(const std::string& id, const char* tag) {
    const size_t at = id.find(tag);
    if (at == std::string::npos) return {};
    std::string digits = id.substr(at + std::char_traits<char>::length(tag), 4);
    if (digits.size() != 4) return {};
    for (char& c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return digits;
}

}  // namespace

// The USB device behind a system port, by its instance id "USB\VID_v&PID_p\<last>": <last> is
// the device's serial number, or, for a device without one, an id the system makes up (it holds
// '&') that stands for the hub port it sits in. A port inside this process, or one the system
// cannot place on USB, is named by its COM number, which Windows keeps with its device.
std::string UsbDeviceKey(const PortMap&, const PortMap::Entry& entry) {
    if (!InProcessPorts::IsNode(entry.devNode)) {
        const std::string id = win32::Utf8(UsbInstanceOfPort(entry.comName));
        const std::string vendor = IdAfter(id, "VID_");
        const std::string product = IdAfter(id, "PID_");
        const size_t last = id.rfind('\\');
        if (!vendor.empty() && !product.empty() && last != std::string::npos) {
            const std::string tail = id.substr(last + 1);
            const bool madeUp = tail.find('&') != std::string::npos;
            return UsbKeyOf(vendor, product, madeUp ? std::string() : tail, madeUp ? tail : "");
        }
    }
    return PortMapKeyOf(entry);
}

std::string ConnectionOf(const PortMap&, const PortMap::Entry& entry) {
    return "node:" + entry.devNode;
}

}  // namespace kestrix::platform
