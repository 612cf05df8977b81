#include "core/platform/UsbIdentity.h"

#include <cstdio>

#include "core/platform/InProcessPort.h"
#include "core/platform/win32/DeviceSet.h"
#include "core/platform/win32/SerialComm.h"
#include "core/platform/win32/Win32Text.h"

namespace kestrix::platform {

namespace {

// Four lower-case hexadecimal digits, as sysfs shows an id.
std::string Hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

}  // namespace

// The USB device behind a system port, by its instance id "USB\VID_v&PID_p\<last>": <last> is
// the device's serial number, or, for a device without one, an id the system makes up (it holds
// '&') that stands for the hub port it sits in. A port inside this process, or one the system
// cannot place on USB, is named by its COM number, which Windows keeps with its device.
std::string UsbDeviceKey(const PortMap&, const PortMap::Entry& entry) {
    if (!InProcessPorts::IsNode(entry.devNode)) {
        const std::wstring id = UsbInstanceOfPort(entry.comName);
        const auto ids = win32::UsbIdsOf(id);
        const size_t last = id.rfind(L'\\');
        if (ids && last != std::wstring::npos) {
            const std::string tail = win32::Utf8(id.substr(last + 1));
            const bool madeUp = tail.find('&') != std::string::npos;
            return UsbKeyOf(Hex4(ids->vendor), Hex4(ids->product), madeUp ? std::string() : tail,
                            madeUp ? tail : "");
        }
    }
    return PortMapKeyOf(entry);
}

std::string ConnectionOf(const PortMap&, const PortMap::Entry& entry) {
    return "node:" + entry.devNode;
}

}  // namespace kestrix::platform
