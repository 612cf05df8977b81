#pragma once

#include <cstdint>
#include <string>

#include "core/device/DeviceKinds.h"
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
    ProtocolKind USBType = ProtocolKind::NewGeneration;
    // First generation: the unlock patterns of the product's loader, from the catalogue's
    // attributes UnlockWholeFile / UnlockOther on its Device, else on root, else the program's
    // defaults; UnlockSource says which ("Device", "root", "default"), and why a value given
    // was not taken.
    firstgen::UnlockPatterns Unlock;
    std::string UnlockSource = "default";

    bool operator==(const DevTypeInfo&) const = default;
};

}  // namespace kestrix
