// The first-generation device class on a line whose replies the fuzzer writes, cut and paced
// as it likes: the name read, the data block read and write, the status commands and the block
// transfer, through the family's own receive loops, retries and time-outs (on virtual time).
// Byte 0 picks the operation and the device's settings, byte 1 how short writes fall; the rest
// is the line (see FakeLine).
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/device/FirstGenProtocol.h"
#include "core/device/STM32Dev.h"
#include "support/FakeLine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrix;
    if (size < 2) return 0;
    const uint8_t choice = data[0];
    const uint8_t writes = data[1];
    fuzz::FakeLine line(data + 2, size - 2);
    line.shortBy = writes < 0xF0 ? 0 : writes & 0x0F;
    fuzz::FakeLineDevice<CSTM32Dev> dev(line);
    dev.SetUpdateKind((choice >> 4) & 1);
    dev.SetDevType((choice & 0x20) ? 8 : 1);

    switch (choice % 8) {
        case 0: {
            std::string name;
            const int r = dev.ReadDevName(name);
            if (r != 1 && !name.empty()) std::abort();
            if (name.size() > firstgen::kNameReadMax) std::abort();
            break;
        }
        case 1: {
            std::array<uint8_t, 32> ident{};
            dev.ReadDevIdent(ident.data());
            break;
        }
        case 2: {
            std::vector<uint8_t> block(firstgen::kDataBufferSize);
            uint32_t length = 0;
            if (dev.ReadDataBlock(block.data(), length) && length > block.size()) std::abort();
            break;
        }
        case 3: {
            const uint8_t payload[] = {1, 2, 3, 4, 5, 6, 7, 8};
            dev.WriteDataBlock(payload, sizeof payload);
            break;
        }
        case 4:
            dev.EnterUpgradeMode();
            break;
        case 5:
            dev.EraseFlash();
            break;
        case 6: {
            std::vector<uint8_t> image(1024, 0x5A);
            const int r = dev.WriteFlashBlock(image.data(), 512, 512, 1);
            if (r < -1 || r > 1) std::abort();
            break;
        }
        case 7:
            dev.EndUpgrade();
            break;
    }
    return 0;
}
