#include "core/platform/SerialDrivers.h"

#include "core/platform/win32/DeviceSet.h"
#include "core/platform/win32/Win32Text.h"
// After windows.h, whose types it uses.
#include <cfgmgr32.h>

namespace kestrix::platform {

namespace {

// The Ports device class (GUID_DEVCLASS_PORTS): every COM port's function is in it.
constexpr GUID kPortsClass = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// The COM name a port driver gave the device ("PortName" of its device key).
std::string PortNameOf(const win32::DeviceSet& set, SP_DEVINFO_DATA& device) {
    HKEY key = SetupDiOpenDevRegKey(set.get(), &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return {};
    wchar_t name[64] = {};
    DWORD type = 0, bytes = sizeof name - sizeof(wchar_t);
    const LONG r =
        RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &bytes);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_SZ) return {};
    return win32::Utf8(std::wstring(name));
}

}  // namespace

bool ReportsSerialDrivers() {
    return true;
}

std::vector<SerialFunction> UsbSerialFunctions(const std::vector<UsbIdPair>& ids) {
    std::vector<SerialFunction> found;
    win32::DeviceSet set(
        SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT));
    if (!set.Valid()) return found;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set.get(), i, &device); ++i) {
        std::optional<win32::VendorProduct> match;
        for (const std::wstring& id : set.Texts(device, SPDRP_HARDWAREID)) {
            auto usb = win32::UsbIdsOf(id);
            for (const UsbIdPair& wanted : ids)
                if (usb && usb->vendor == wanted.vendor && usb->product == wanted.product)
                    match = usb;
            if (match) break;
        }
        if (!match) continue;
        SerialFunction f;
        f.vendor = match->vendor;
        f.product = match->product;
        f.service = win32::Utf8(set.Text(device, SPDRP_SERVICE));
        ULONG status = 0, problem = 0;
        if (CM_Get_DevNode_Status(&status, &problem, device.DevInst, 0) == CR_SUCCESS &&
            (status & DN_HAS_PROBLEM))
            f.problem = problem;
        const bool port = IsEqualGUID(device.ClassGuid, kPortsClass);
        if (!port && !f.service.empty() && f.problem == 0) continue;
        if (port) f.port = PortNameOf(set, device);
        std::wstring name = set.Text(device, SPDRP_FRIENDLYNAME);
        if (name.empty()) name = set.Text(device, SPDRP_DEVICEDESC);
        f.description = win32::Utf8(name);
        found.push_back(std::move(f));
    }
    return found;
}

}  // namespace kestrix::platform
