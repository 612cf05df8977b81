#pragma once

#include <cstdint>
#include <string>

#include "core/device/FirstGenProtocol.h"

namespace kestrix {

// The catalogue record of one device type, copied by value wherever it is used. The default
// record (DevType 0, USBType 1, empty texts) is what a failed lookup gives.
struct DevTypeInfo {
    int32_t DevType = 0;
    std::string DevId;  // never from the catalogue; the generic panel keeps the port name here
    std::string ShowName;
    std::string DevName;
    std::string UpdateFileHeader;
    std::string Spare;
    int32_t USBType = 1;
    // First generation: the unlock patterns of the product's loader, from the catalogue's
    // attributes UnlockWholeFile / UnlockOther on its Device, else on root, else the program's
    // defaults; UnlockSource says which ("Device", "root", "default"), and why a value given
    // was not taken.
    firstgen::UnlockPatterns Unlock;
    std::string UnlockSource = "default";

    bool operator==(const DevTypeInfo&) const = default;
};

// USBType values: the protocol family that talks to a device type. Any other value has no
// device object.
namespace usb_type {
inline constexpr int32_t kFirstGeneration = 0;
inline constexpr int32_t kNewGeneration = 1;
inline constexpr int32_t kProgrammer = 2;
inline constexpr int32_t kObd = 3;
}  // namespace usb_type

// DevType values that switch behaviour somewhere in the system.
namespace dev_type {
inline constexpr int32_t kVn260 = 6;  // first-generation transfer without a name check
inline constexpr int32_t kPq310 = 8;  // first-generation 1 KiB blocks
inline constexpr int32_t kKora = 12;  // programmer restarted into its loader first
inline constexpr int32_t kProgrammerRelatives[] = {13, 27, 34};
}  // namespace dev_type

// The tools of DevType 13, 27 and 34: programmer relatives whose update files carry a device
// list whatever their USBType, which reconnect after switching to their loader, and which the
// PQ310 panel adopts in place of its product.
constexpr bool IsProgrammerRelative(int32_t devType) {
    for (int32_t t : dev_type::kProgrammerRelatives) {
        if (t == devType) return true;
    }
    return false;
}

}  // namespace kestrix
