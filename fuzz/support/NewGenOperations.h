/*
 * Drives one new-generation device operation, picked by a fuzzer's byte, against a device whose
 * replies come from that input. It then checks what the operation handed back to the caller, and
 * aborts the run when a result breaks the limits that callers rely on: name and table text
 * lengths, and the reported data block length. Operations whose outputs are not checked still run
 * their full send, receive and parse path, so malformed replies reach that code. The device is
 * used as given, so its state, such as the region table or upgrade mode, carries over between
 * calls on the same object.
 */
#pragma once

// The operations a new-generation device (the programmer and the OBD handheld too) runs on a
// reply it cannot trust, each checked for what it hands back to the caller.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/device/NewGenProtocol.h"
#include "core/device/STM32DevNew.h"

namespace kestrix::fuzz {

// The low four bits of `choice` pick the operation; bit 7 only matters for the last one.
inline void RunNewGenOperation(CSTM32DevNew& dev, uint8_t choice) {
    switch (choice % 16) {
        case 0: {
            std::string name = "stale";
            const int r = dev.ReadDevName(name);
            // The name starts out non-empty, so a read that fails without clearing it is caught:
            // unless the result is 1, the name must come back empty, and even a success must fit
            // newgen::kNameMax.
            if (name.size() > newgen::kNameMax || (r != 1 && !name.empty())) std::abort();
            break;
        }
        case 1: {
            std::array<uint8_t, newgen::kIdentBufferSize> ident{};
            dev.ReadDevIdent(ident.data());
            break;
        }
        case 2: {
            std::array<uint8_t, newgen::kIdentBufferSize> aux{};
            dev.ReadAuxInfo(aux.data());
            break;
        }
        case 3: {
            std::array<std::string, 7> texts;
            dev.ReadIdTable(texts);
            for (const std::string& text : texts)
                if (text.size() > newgen::kIdTableMax) std::abort();
            break;
        }
        case 4:
            // The table is read into the device's own region table, so a later SelectRegion on the
            // same device works from what this read left there.
            dev.ReadRegionTable(dev.RegionTable());
            break;
        case 5: {
            // The size of the receive buffer: no data reply can be longer.
            std::vector<uint8_t> block(newgen::kReplyBufferSize);
            uint32_t length = 0;
            // The length is checked only when the read reports success; a failed read may leave it
            // anything.
            if (dev.ReadDataBlock(block.data(), length) && length > block.size()) std::abort();
            break;
        }
        case 6: {
            const uint8_t payload[] = {1, 2, 3, 4, 5, 6, 7, 8};
            dev.WriteDataBlock(payload, sizeof payload);
            break;
        }
        case 7:
            dev.EnterUpgradeMode();
            break;
        case 8:
            dev.EraseFlash();
            break;
        case 9: {
            std::vector<uint8_t> image(1024, 0x5A);
            dev.WriteFlashBlock(image.data(), 512, 512, 1);
            break;
        }
        case 10:
            dev.EndUpgrade();
            break;
        case 11:
            dev.SendTimeStamp();
            break;
        case 12: {
            std::vector<uint8_t> image(64, 0xA5);
            dev.CheckImage(image.data(), static_cast<uint32_t>(image.size()));
            break;
        }
        case 13:
            dev.SelectRegion();
            break;
        case 14:
            dev.RestartToLoader(500);
            break;
        case 15:
            // Bit 7 chooses between SwitchToLoader and WaitLoaderReady, so both stay reachable
            // from the single case value 15.
            if (choice & 0x80)
                dev.SwitchToLoader();
            else
                dev.WaitLoaderReady();
            break;
    }
}

}  // namespace kestrix::fuzz
