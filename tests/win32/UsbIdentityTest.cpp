// A system port's USB identity on Windows, from the instance id of the device behind it: the
// serial number when the device has one, else the place the system made up an id for; a port
// not on USB is named by its COM number.

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, whose types it uses.
#include <setupapi.h>

#include <string>
#include <vector>

#include "core/platform/UsbIdentity.h"

namespace kestrix {
namespace {

using platform::PortMap;

// The Ports device class.
constexpr GUID kPortsClass = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// Ports devices made for the test, with the COM names they are given; removed at the end.
class PortsDevices {
  public:
    PortsDevices() : set_(SetupDiCreateDeviceInfoList(&kPortsClass, nullptr)) {}
    ~PortsDevices() {
        for (SP_DEVINFO_DATA& d : made_) SetupDiRemoveDevice(set_, &d);
        SetupDiDestroyDeviceInfoList(set_);
    }
    bool Add(const wchar_t* instanceId, const wchar_t* portName) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!SetupDiCreateDeviceInfoW(set_, instanceId, &kPortsClass, nullptr, nullptr, 0,
                                      &device) ||
            !SetupDiRegisterDeviceInfo(set_, &device, 0, nullptr, nullptr, nullptr))
            return false;
        made_.push_back(device);
        HKEY key = SetupDiCreateDevRegKeyW(set_, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr,
                                           nullptr);
        if (key == INVALID_HANDLE_VALUE) return false;
        const std::wstring name(portName);
        const LONG r =
            RegSetValueExW(key, L"PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                           static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
        return r == ERROR_SUCCESS;
    }

  private:
    HDEVINFO set_;
    std::vector<SP_DEVINFO_DATA> made_;
};

TEST(Win32UsbIdentity, TheInstanceIdOfTheDeviceBehindThePortNamesIt) {
    PortsDevices devices;
    if (!devices.Add(L"USB\\VID_1A2B&PID_00C4\\SN0042", L"COM41") ||
        !devices.Add(L"USB\\VID_1A2B&PID_00C6\\5&2F3A1B&0&2", L"COM42") ||
        !devices.Add(L"ACPI\\PNP0501\\7", L"COM43")) {
        GTEST_SKIP() << "no right to add a device here";
    }
    const PortMap map = PortMap::Current();
    struct Case {
        int number;
        const char* key;
    } cases[] = {
        {41, "usb:1a2b:00c4:sn:SN0042"},
        {42, "usb:1a2b:00c6@5&2F3A1B&0&2"},
        {43, "map:cdc:COM43"},
        {44, "map:cdc:COM44"},  // no such device
    };
    for (const Case& c : cases) {
        const std::string com = "COM" + std::to_string(c.number);
        const PortMap::Entry entry{PortMap::Group::Cdc, c.number, com, "\\\\.\\" + com};
        EXPECT_EQ(platform::UsbDeviceKey(map, entry), c.key) << com;
    }
}

}  // namespace
}  // namespace kestrix
