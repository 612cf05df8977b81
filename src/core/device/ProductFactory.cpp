#include "core/device/ProductFactory.h"

#include "core/device/OBDDev.h"
#include "core/device/STM32Dev.h"
#include "core/device/STM32DevKora.h"
#include "core/device/STM32DevNew.h"

namespace kestrix {

std::unique_ptr<CUsbDevInterface> CProductFactory::Create(uint32_t kind) {
    switch (kind) {
        case kProtocolFirstGen:
            return std::make_unique<CSTM32Dev>();
        case kProtocolNewGen:
            return std::make_unique<CSTM32DevNew>();
        case kProtocolProgrammer:
            return std::make_unique<CSTM32DevKora>();
        case kProtocolObd:
            return std::make_unique<COBDDev>();
        default:
            return nullptr;
    }
}

}  // namespace kestrix
