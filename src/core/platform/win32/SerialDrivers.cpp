/*
 * Lists the present devices that carry a wanted USB vendor and product id, to report how each is
 * served by a driver. A device is kept when it is in the Ports class, has no service, or has a
 * device-manager problem code. Each entry records the device's ids, service, problem, COM name
 * when it is a port, and a display name.
 */
#include "core/platform/SerialDrivers.h"

#include "core/platform/win32/DeviceSet.h"
#include "core/platform/win32/Win32Text.h"
// After windows.h, whose types it uses.
#include <cfgmgr32.h>

namespace kestrix::platform {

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
        const bool port = IsEqualGUID(device.ClassGuid, win32::kPortsClass);
        // A device outside the Ports class that has a service and no problem is left out. Such
        // devices appear only when their driver is missing or reports a problem.
        if (!port && !f.service.empty() && f.problem == 0) continue;
        if (port) f.port = win32::PortNameOf(set, device);
        std::wstring name = set.Text(device, SPDRP_FRIENDLYNAME);
        // The device description stands in when no friendly name is set.
        if (name.empty()) name = set.Text(device, SPDRP_DEVICEDESC);
        f.description = win32::Utf8(name);
        found.push_back(std::move(f));
    }
    return found;
}

}  // namespace kestrix::platform
