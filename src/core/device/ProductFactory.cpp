/*
 * Maps a protocol kind to a new device object owned by the caller: the four kinds listed each get
 * their own class.
 */
#include "core/device/ProductFactory.h"

#include "core/device/OBDDev.h"
#include "core/device/STM32Dev.h"
#include "core/device/STM32DevKora.h"
#include "core/device/STM32DevNew.h"

namespace kestrix {

std::unique_ptr<CUsbDevInterface> CProductFactory::Create(ProtocolKind kind) {
    switch (kind) {
        case ProtocolKind::FirstGeneration:
            return std::make_unique<CSTM32Dev>();
        case ProtocolKind::NewGeneration:
            return std::make_unique<CSTM32DevNew>();
        case ProtocolKind::Programmer:
            return std::make_unique<CSTM32DevKora>();
        case ProtocolKind::Obd:
            return std::make_unique<COBDDev>();
        // Any other kind, including a value outside the enumeration, yields nullptr, so callers
        // must check the result.
        default:
            return nullptr;
    }
}

}  // namespace kestrix
