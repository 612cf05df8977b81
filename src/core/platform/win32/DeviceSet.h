#pragma once

// For the Win32 files of the platform layer: the device manager's lists (SetupAPI).

#include <windows.h>
// After windows.h, whose types it uses.
#include <setupapi.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrix::platform::win32 {

// A device information set, destroyed when it goes.
class DeviceSet {
  public:
    explicit DeviceSet(HDEVINFO set) : set_(set) {}
    ~DeviceSet() {
        if (Valid()) SetupDiDestroyDeviceInfoList(set_);
    }
    DeviceSet(const DeviceSet&) = delete;
    DeviceSet& operator=(const DeviceSet&) = delete;
    bool Valid() const { return set_ != INVALID_HANDLE_VALUE; }
    HDEVINFO get() const { return set_; }

    // A text or list-of-texts property of `device`; empty when it has none.
    std::wstring Text(SP_DEVINFO_DATA& device, DWORD property) const;
    std::vector<std::wstring> Texts(SP_DEVINFO_DATA& device, DWORD property) const;

  private:
    HDEVINFO set_;
};

// The Ports device class (GUID_DEVCLASS_PORTS): every COM port's function is in it.
inline constexpr GUID kPortsClass = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// The COM name a port driver gave `device` of `set` ("PortName" of its device key); empty when
// it has none.
std::string PortNameOf(const DeviceSet& set, SP_DEVINFO_DATA& device);

struct VendorProduct {
    uint16_t vendor = 0;
    uint16_t product = 0;
};
// The USB ids in a hardware id ("USB\VID_1A2B&PID_00C4&REV_0100", "FTDIBUS\COMPORT&VID_0403&
// PID_6001"), letter case ignored; none when it carries no pair.
std::optional<VendorProduct> UsbIdsOf(const std::wstring& hardwareId);

}  // namespace kestrix::platform::win32
