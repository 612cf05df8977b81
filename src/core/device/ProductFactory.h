#pragma once

#include <cstdint>
#include <memory>

#include "core/device/UsbDevInterface.h"

namespace kestrix {

// Makes the device object of a protocol kind (a catalogue record's USBType).
class CProductFactory {
  public:
    // None for a kind without a class.
    static std::unique_ptr<CUsbDevInterface> Create(ProtocolKind kind);
};

}  // namespace kestrix
