#pragma once

// Whole upgrades of the new-generation loader and the programmer in the calling order the
// workflows drive them, for the device tests and the benchmarks until the upgrade engine drives
// them. Each returns the step that failed, or "" when the upgrade went through.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/device/NewGenProtocol.h"
#include "core/device/UsbDevInterface.h"

namespace kestrix::test {

// An image whose bytes follow a pattern that never forms a frame head (AA 55 00), so the
// frames a host sent can be counted in what a link recorded.
inline std::vector<uint8_t> PatternImage(size_t size) {
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
    return image;
}

// How many new-generation frames a recorded host stream holds.
inline int CountFrames(const std::vector<uint8_t>& sent) {
    int frames = 0;
    for (size_t i = 0; i + 2 < sent.size(); ++i)
        frames += sent[i] == newgen::kFrameHead[0] && sent[i + 1] == newgen::kFrameHead[1] &&
                  sent[i + 2] == newgen::kFrameHead[2];
    return frames;
}

// Writes the image in blocks of `block` bytes, the last one taking the rest.
inline std::string WriteBlocks(CUsbDevInterface& dev, const std::vector<uint8_t>& image,
                               uint32_t block) {
    const uint32_t size = static_cast<uint32_t>(image.size());
    for (uint32_t index = 0, offset = 0; offset < size; ++index, offset += block) {
        const uint32_t n = std::min(block, size - offset);
        if (dev.WriteFlashBlock(image.data(), n, offset, index) != 0)
            return "block " + std::to_string(index);
    }
    return "";
}

// Told when the block transfer starts (true) and when it has ended (false), for benchmarks
// that time the transfer apart from the steps around it.
using TransferMark = std::function<void(bool starting)>;

// Protocol kinds 1 and 3: the image goes where UpdateKind aims it.
inline std::string UpgradeNewGen(CUsbDevInterface& dev, int port, const std::vector<uint8_t>& image,
                                 const TransferMark& mark = nullptr) {
    if (!dev.OpenPort(port)) return "open";
    if (!dev.SendTimeStamp()) return "time stamp";
    if (!dev.ReadRegionTable(dev.RegionTable())) return "region table";
    if (dev.EraseFlash() != 0) return "erase";
    const uint32_t block = static_cast<int32_t>(dev.DevType()) == dev_type::kPq310
                               ? newgen::kBlockSizeDevType8
                               : newgen::kBlockSize;
    if (mark) mark(true);
    if (std::string failed = WriteBlocks(dev, image, block); !failed.empty()) return failed;
    if (mark) mark(false);
    if (dev.CheckImage(image.data(), static_cast<uint32_t>(image.size())) != 0) return "check";
    if (!dev.EndUpgrade()) return "end";
    dev.ClosePort();
    return "";
}

// The programmer's catalogue types that restart into their loader as another USB device, and
// the one that restarts in place.
inline bool SwitchesToLoader(uint32_t devType) {
    return IsProgrammerRelative(static_cast<int32_t>(devType));
}
inline bool RestartsInPlace(uint32_t devType) {
    return static_cast<int32_t>(devType) == dev_type::kKora;
}

// Protocol kind 2: the programmer is brought into its loader first.
inline std::string UpgradeProgrammer(CUsbDevInterface& dev, int port,
                                     const std::vector<uint8_t>& image,
                                     const TransferMark& mark = nullptr) {
    using namespace std::chrono_literals;
    if (!dev.OpenPort(port)) return "open";
    if (SwitchesToLoader(dev.DevType()) && dev.SwitchToLoader() == 0) {
        // The loader comes back as a new device under the same port name.
        dev.ClosePort();
        std::this_thread::sleep_for(2000ms);
        bool open = false;
        for (int tries = 0; tries < 10 && !open; ++tries) {
            open = dev.OpenPort(port);
            if (!open) std::this_thread::sleep_for(300ms);
        }
        if (!open) return "reopen";
    }
    if (RestartsInPlace(dev.DevType())) {
        if (dev.RestartToLoader(200) != 0) return "restart";
        std::this_thread::sleep_for(200ms);
        if (dev.WaitLoaderReady() != 0) return "wait ready";
    }
    if (!dev.ReadRegionTable(dev.RegionTable())) return "region table";
    if (dev.EraseFlash() != 0) return "erase";
    if (mark) mark(true);
    if (std::string failed = WriteBlocks(dev, image, newgen::kProgrammerBlockSize); !failed.empty())
        return failed;
    if (mark) mark(false);
    const int check = dev.CheckImage(image.data(), static_cast<uint32_t>(image.size()));
    if (check != 0 && check != 17) return "check";
    if (!dev.EndUpgrade()) return "end";
    if (dev.RestartToLoader(200) != 0) return "final restart";
    dev.ClosePort();
    return "";
}

}  // namespace kestrix::test
