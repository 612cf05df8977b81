/*
 * Finds USB serial ports for the port map from the registry's SERIALCOMM device map, and traces a
 * COM name up the device tree to its USB device. AddSerialCommPorts reads the map's values and
 * sorts them by device-name prefix into CDC or VCP. It keeps only those whose COM name appears in
 * a present Ports device's friendly name. UsbInstanceOfPort walks from the matching Ports device
 * through its parents until an instance id names a whole USB device.
 */
#include "core/platform/win32/SerialComm.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <cfgmgr32.h>
#include <setupapi.h>

#include <string>

#include "core/platform/win32/DeviceSet.h"
#include "core/platform/win32/Win32Text.h"

namespace kestrix::platform {

namespace {

constexpr wchar_t kSerialCommKey[] = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr wchar_t kCdcPrefix[] = L"\\Device\\USBSER";
constexpr wchar_t kVcpPrefix[] = L"\\Device\\VCP";
constexpr DWORD kMaxPortNameBytes = 80;

bool StartsWith(const std::wstring& s, const wchar_t* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// The friendly names of the present Ports devices ("USB Serial Device (COM3)").
std::vector<std::string> FriendlyNames() {
    std::vector<std::string> names;
    win32::DeviceSet set(
        SetupDiGetClassDevsW(&win32::kPortsClass, nullptr, nullptr, DIGCF_PRESENT));
    if (!set.Valid()) return names;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set.get(), i, &device); ++i) {
        const std::wstring name = set.Text(device, SPDRP_FRIENDLYNAME);
        if (!name.empty()) names.push_back(win32::Utf8(name));
    }
    return names;
}

// The instance id of `instance`; empty when the system cannot say.
std::wstring InstanceId(DEVINST instance) {
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    if (CM_Get_Device_IDW(instance, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return {};
    return id;
}

bool IsWholeUsbDevice(const std::wstring& id) {
    // An id like USB\VID_1A2B&PID_00C4\SN0042 qualifies. One containing &MI_ names a single
    // interface of a composite device and does not.
    return StartsWith(id, L"USB\\VID_") && id.find(L"&MI_") == std::wstring::npos;
}

}  // namespace

std::wstring UsbInstanceOfPort(const std::string& comName) {
    win32::DeviceSet set(
        SetupDiGetClassDevsW(&win32::kPortsClass, nullptr, nullptr, DIGCF_PRESENT));
    if (!set.Valid()) return {};
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set.get(), i, &device); ++i) {
        if (win32::PortNameOf(set, device) != comName) continue;
        // The first Ports device with the name decides. A composite device's serial function
        // sits one level below the device; a bridge's port at most a few.
        DEVINST instance = device.DevInst;
        // At most four levels are tried: the port's own device and three ancestors. A failed
        // parent lookup ends the walk early.
        for (int depth = 0; depth < 4; ++depth) {
            const std::wstring id = InstanceId(instance);
            if (IsWholeUsbDevice(id)) return id;
            DEVINST parent = 0;
            if (CM_Get_Parent(&parent, instance, 0) != CR_SUCCESS) break;
            instance = parent;
        }
        // Only the first device with the name is looked at, whether or not its walk found a USB
        // device.
        break;
    }
    return {};
}

void AddSerialCommPorts(std::vector<PortMap::Entry>& cdc, std::vector<PortMap::Entry>& vcp) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    std::vector<std::pair<PortMap::Group, std::string>> found;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256] = {};
        DWORD nameLength = static_cast<DWORD>(std::size(name));
        // The buffer holds 80 bytes, 40 wide characters, plus one more wchar_t that the read never
        // reaches. That last one stays zero, so the copied text always ends in a null.
        wchar_t data[kMaxPortNameBytes / sizeof(wchar_t) + 1] = {};
        DWORD dataBytes = kMaxPortNameBytes;
        DWORD type = 0;
        const LONG r = RegEnumValueW(key, i, name, &nameLength, nullptr, &type,
                                     reinterpret_cast<BYTE*>(data), &dataBytes);
        if (r == ERROR_NO_MORE_ITEMS) break;
        // A value that fails to read, including one too long for the buffers, or one that is not a
        // string, is skipped rather than ending the scan.
        if (r != ERROR_SUCCESS || type != REG_SZ) continue;
        const std::wstring valueName(name, nameLength);
        const bool isCdc = StartsWith(valueName, kCdcPrefix);
        if (!isCdc && !StartsWith(valueName, kVcpPrefix)) continue;
        found.emplace_back(isCdc ? PortMap::Group::Cdc : PortMap::Group::Vcp,
                           win32::Utf8(std::wstring(data)));
    }
    RegCloseKey(key);
    // The friendly names are fetched once, and only when the map listed a candidate.
    if (found.empty()) return;
    const std::vector<std::string> friendly = FriendlyNames();
    for (const auto& [group, comName] : found) {
        const int number = PortNumberFromName(comName);
        // A name that PortNumberFromName cannot number (negative result) is dropped.
        if (number < 0) continue;
        bool present = false;
        for (const std::string& f : friendly)
            if (f.find("(" + comName + ")") != std::string::npos) present = true;
        if (!present) continue;
        PortMap::Entry entry{group, number, comName, "\\\\.\\" + comName};
        (group == PortMap::Group::Cdc ? cdc : vcp).push_back(std::move(entry));
    }
}

}  // namespace kestrix::platform
