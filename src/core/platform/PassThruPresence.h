#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrix::platform {

// Whether the pass-through interface is there, so the generic panel can list it under the port
// name "44543630".
//
// On Linux the interface counts as present when either
//  - the port-map folder holds the marker file `<folder>/passthru` (the simulator writes it
//    when it plugs in the simulated pass-through library; an odd adapter can be marked by
//    hand), or
//  - a USB device whose vendor and product id are configured is listed in sysfs
//    (`<sysfs root>/bus/usb/devices/*/idVendor` and `idProduct`).
//
// The port-map folder and sysfs root are those of PortMap. The USB ids come from
// `KESTRIX_PASSTHRU_USB_IDS`, else from `usb-ids=` in the settings file "passthru.conf" (see
// LookUpSetting): hexadecimal `vendor:product` pairs separated by commas (for example
// "1234:abcd,1234:abce"); none are configured by default.
class PassThruPresence {
  public:
    static constexpr const char* kPortName = "44543630";
    static constexpr const char* kMarkerName = "passthru";
    static constexpr const char* kUsbIdsEnv = "KESTRIX_PASSTHRU_USB_IDS";
    static constexpr const char* kSettingsFile = "passthru.conf";
    static constexpr const char* kUsbIdsKey = "usb-ids";

    struct UsbId {
        uint16_t vendor = 0;
        uint16_t product = 0;
        bool operator==(const UsbId&) const = default;
    };

    PassThruPresence(std::string portMapFolder, std::string sysfsRoot, std::vector<UsbId> usbIds);
    // The folder and sysfs of the process-wide port map, and the configured ids.
    static PassThruPresence FromEnvironment();

    // Parses the `vendor:product` list; malformed items are skipped.
    static std::vector<UsbId> ParseUsbIds(const std::string& text);

    // Sets or clears the marker in `portMapFolder`, as the simulator does when it plugs in or
    // pulls out the simulated interface; false with `error` set when that fails.
    static bool Mark(const std::string& portMapFolder, bool present, std::string* error);

    bool IsPresent() const;
    bool IsMarked() const;
    bool IsUsbDevicePresent() const;

  private:
    std::string portMapFolder_;
    std::string sysfsRoot_;
    std::vector<UsbId> usbIds_;
};

}  // namespace kestrix::platform
