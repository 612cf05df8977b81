// A programmer upgrade into the simulated programmer over a pseudo-terminal, from its
// application through the restart in place into its loader, 128-byte blocks:
//  * paced at 115200 baud: elapsed against the wire-time minimum of the bytes both ways
//    (target <= 1.10; the restart's fixed waits count against it) and the CPU share (<= 5%);
//  * unpaced: the block transfer's throughput in MB/s, for comparison (no target: each
//    128-byte block waits for its answer).
// Usage: bench_programmer [paced|unpaced|all] [image bytes, default 1 MiB]

#include <cstdlib>
#include <memory>

#include "bench/SimBench.h"
#include "core/device/STM32DevKora.h"
#include "sim/lib/ProgrammerDevice.h"

using namespace kestrix;

namespace {

constexpr uint32_t kBaud = 115200;
constexpr int kCom = 4;
constexpr double kPacedTarget = 1.10;
constexpr uint32_t kRestartsInPlace = 12;  // catalogue type of a programmer restarting in place

bench::Run Upgrade(const bench::PrivatePortMap& map, uint32_t baud, size_t size) {
    const std::vector<uint8_t> image = test::PatternImage(size);
    auto sim = std::make_shared<sim::ProgrammerDevice>(sim::ProgrammerDevice::Options{});
    CSTM32DevKora dev;
    dev.SetDevType(kRestartsInPlace);
    return bench::RunUpgrade(map, sim, kCom, baud, image, [&](const test::TransferMark& mark) {
        return test::UpgradeProgrammer(dev, kCom, image, mark);
    });
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "all";
    const size_t size = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1u << 20;
    bench::PrivatePortMap map;
    bool ok = true;
    if (mode == "paced" || mode == "all") {
        std::printf("programmer, %zu-byte image, 128-byte blocks, paced at %u baud\n", size, kBaud);
        ok &= bench::ReportPacedRun(Upgrade(map, kBaud, size), kBaud, kPacedTarget);
    }
    if (mode == "unpaced" || mode == "all") {
        const bench::Run r = Upgrade(map, 0, size);
        std::printf("programmer, %zu-byte image, unpaced: block transfer %.3f s, %.1f MB/s\n", size,
                    r.transfer.elapsed, bench::Throughput(r, size));
        ok &= r.ok;
    }
    std::printf("%s\n", ok ? "within targets" : "OUTSIDE TARGETS");
    return ok ? 0 : 1;
}
