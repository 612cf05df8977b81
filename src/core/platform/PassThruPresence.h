#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
// On Windows the marker counts the same way; besides it, the interface is present when a device
// of a configured device interface class (the class its driver registers, given as
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}") is present, or a present USB device has a configured
// vendor and product id (its hardware id "USB\VID_xxxx&PID_xxxx"). Linux has no device
// interface classes: there the configured USB ids stand for them.
//
// The port-map folder and sysfs root are those of PortMap. The USB ids come from
// `KESTRIX_PASSTHRU_USB_IDS`, else from `usb-ids=` in the settings file "passthru.conf" (see
// LookUpSetting): hexadecimal `vendor:product` pairs separated by commas (for example
// "1234:abcd,1234:abce"); none are configured by default. The interface classes come from
// `KESTRIX_PASSTHRU_INTERFACE_CLASS`, else from `interface-class=`, separated by commas; none by
// default.
class PassThruPresence {
  public:
    static constexpr const char* kPortName = "44543630";
    static constexpr const char* kMarkerName = "passthru";
    static constexpr const char* kUsbIdsEnv = "KESTRIX_PASSTHRU_USB_IDS";
    static constexpr const char* kSettingsFile = "passthru.conf";
    static constexpr const char* kUsbIdsKey = "usb-ids";
    static constexpr const char* kInterfaceClassEnv = "KESTRIX_PASSTHRU_INTERFACE_CLASS";
    static constexpr const char* kInterfaceClassKey = "interface-class";

    struct UsbId {
        uint16_t vendor = 0;
        uint16_t product = 0;
        bool operator==(const UsbId&) const = default;
    };

    // A device interface class identifier, as the system's GUID holds it.
    struct InterfaceClass {
        uint32_t data1 = 0;
        uint16_t data2 = 0;
        uint16_t data3 = 0;
        uint8_t data4[8] = {};
        bool operator==(const InterfaceClass&) const = default;
    };

    PassThruPresence(std::string portMapFolder, std::string sysfsRoot, std::vector<UsbId> usbIds,
                     std::vector<InterfaceClass> interfaceClasses = {});
    // The folder and sysfs of the process-wide port map, and the configured ids.
    static PassThruPresence FromEnvironment();

    // Parses the `vendor:product` list; malformed items are skipped.
    static std::vector<UsbId> ParseUsbIds(const std::string& text);
    // Parses the comma-separated class identifiers, braces optional; malformed items are
    // skipped.
    static std::vector<InterfaceClass> ParseInterfaceClasses(const std::string& text);

    // Sets or clears the marker in `portMapFolder`, as the simulator does when it plugs in or
    // pulls out the simulated interface; false with `error` set when that fails.
    static bool Mark(const std::string& portMapFolder, bool present, std::string* error);

    // A hexadecimal number of up to 4 digits, spaces and a line end around it allowed.
    static std::optional<uint16_t> ParseHex16(std::string_view text);

    bool IsPresent() const;
    bool IsMarked() const;
    bool IsUsbDevicePresent() const;
    // Whether a device of a configured interface class is present (never on Linux).
    bool IsInterfacePresent() const;

  private:
    std::string portMapFolder_;
    std::string sysfsRoot_;
    std::vector<UsbId> usbIds_;
    std::vector<InterfaceClass> interfaceClasses_;
};

}  // namespace kestrix::platform
