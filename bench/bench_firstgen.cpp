// Flashes a 256 KiB image into a simulated first-generation handheld paced at 115200 baud and
// prints how close the transfer comes to the wire-time minimum of the bytes exchanged, and how
// much CPU the process spent meanwhile. Targets: ratio <= 1.10, CPU share <= 5 %.

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/device/FirstGenProtocol.h"
#include "core/device/STM32Dev.h"
#include "sim/lib/FirstGenDevice.h"
#include "sim/lib/PtyLink.h"

using namespace kestrix;

namespace {

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t baud = 115200;
    const size_t imageSize = argc > 1 ? std::stoul(argv[1]) * 1024 : 256 * 1024;

    std::string folder =
        (std::filesystem::temp_directory_path() / ("kestrix-bench-" + std::to_string(getpid())))
            .string();
    std::string error;
    if (!platform::PortMap::EnsureFolder(folder, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    platform::PortMap::SetCurrent("", folder);

    auto device = std::make_shared<sim::FirstGenDevice>(sim::FirstGenDevice::Options{"RK110", 0});
    sim::PtyLink link(device, {folder, 3, platform::PortMap::Group::Cdc, baud, false});
    if (!link.Start(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    std::vector<uint8_t> image(imageSize);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + (i >> 9));

    CSTM32Dev dev;
    dev.SetDevType(5);
    auto start = std::chrono::steady_clock::now();
    double cpu0 = ProcessCpuSeconds();
    bool ok = dev.OpenPort(3) && dev.EnterUpgradeMode() == 1 && dev.EraseFlash() == 1;
    const uint32_t block = firstgen::kBlockSize;
    for (uint32_t index = 0, offset = 0; ok && offset < image.size(); ++index, offset += block) {
        uint32_t n = std::min<uint32_t>(block, static_cast<uint32_t>(image.size() - offset));
        ok = dev.WriteFlashBlock(image.data(), n, offset, index) == 0;
    }
    ok = ok && dev.EndUpgrade();
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = ProcessCpuSeconds() - cpu0;
    dev.ClosePort();
    link.Stop();
    std::filesystem::remove_all(folder);

    if (!ok || device->Flash() != image) {
        std::fprintf(stderr, "upgrade failed or the stored image differs\n");
        return 1;
    }
    const double bytes = static_cast<double>(link.BytesFromHost() + link.BytesToHost());
    const double wire = bytes * 10.0 / baud;
    // The loader's fixed pauses after 0xC0 and 0xC2 (100 ms each) are part of the protocol and
    // part of the elapsed time; they are counted against us all the same.
    std::printf("first-generation, %zu KiB at %u baud\n", imageSize / 1024, baud);
    std::printf("  elapsed            %.2f s\n", elapsed);
    std::printf("  wire-time minimum  %.2f s (%.0f bytes exchanged)\n", wire, bytes);
    std::printf("  ratio              %.3f (target <= 1.10)\n", elapsed / wire);
    std::printf("  process CPU        %.2f s = %.1f %% of elapsed (target <= 5 %%)\n", cpu,
                100.0 * cpu / elapsed);
    return 0;
}
