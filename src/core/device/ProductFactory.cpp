#include "core/device/ProductFactory.h"

#include "core/device/STM32Dev.h"

namespace kestrix {

std::unique_ptr<CUsbDevInterface> CProductFactory::Create(uint32_t kind) {
    switch (kind) {
        case kProtocolFirstGen: return std::make_unique<CSTM32Dev>();
        default: return nullptr;
    }
}

}  // namespace kestrix
