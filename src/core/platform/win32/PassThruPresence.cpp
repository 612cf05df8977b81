// The pass-through interface's hardware on Windows: a present device of a configured device
// interface class, or a present USB device of a configured vendor and product id.

#include "core/platform/PassThruPresence.h"

#include "core/platform/win32/DeviceSet.h"

namespace kestrix::platform {

namespace {

// Copies the configured class's three leading fields into a Windows GUID, and its eight Data4
// bytes one by one.
GUID ToGuid(const PassThruPresence::InterfaceClass& c) {
    GUID g{};
    g.Data1 = c.data1;
    g.Data2 = c.data2;
    g.Data3 = c.data3;
    for (int i = 0; i < 8; ++i) g.Data4[i] = c.data4[i];
    return g;
}

}  // namespace

bool PassThruPresence::IsInterfacePresent() const {
    for (const InterfaceClass& c : interfaceClasses_) {
        const GUID guid = ToGuid(c);
        win32::DeviceSet set(
            SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
        // A class whose set of present interfaces cannot be built is skipped. Asking for interface
        // index 0 tells whether the set holds at least one interface.
        if (!set.Valid()) continue;
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (SetupDiEnumDeviceInterfaces(set.get(), nullptr, &guid, 0, &data)) return true;
    }
    return false;
}

bool PassThruPresence::IsUsbDevicePresent() const {
    // With no configured ids there is nothing to match, so the device scan is skipped.
    if (usbIds_.empty()) return false;
    win32::DeviceSet set(
        SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT));
    if (!set.Valid()) return false;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    // Each present device under the USB enumerator is tried through each of its hardware ids. The
    // first id whose parsed vendor and product equal a configured pair ends the whole scan with
    // true.
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set.get(), i, &device); ++i)
        for (const std::wstring& id : set.Texts(device, SPDRP_HARDWAREID))
            if (auto ids = win32::UsbIdsOf(id))
                for (const UsbId& wanted : usbIds_)
                    if (wanted.vendor == ids->vendor && wanted.product == ids->product) return true;
    return false;
}

}  // namespace kestrix::platform
