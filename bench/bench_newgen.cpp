// A new-generation upgrade into a simulated handheld over a pseudo-terminal:
//  * paced at 115200 baud: elapsed against the wire-time minimum of the bytes both ways
//    (target <= 1.05) and the process's CPU share (target <= 5%);
//  * unpaced: the block transfer's throughput in MB/s (target >= 10).
// Usage: bench_newgen [paced|unpaced|all] [image bytes; default 1 MiB paced, 8 MiB unpaced]

#include <cstdlib>
#include <memory>

#include "bench/SimBench.h"
#include "core/device/STM32DevNew.h"
#include "sim/lib/NewGenDevice.h"

using namespace kestrix;

namespace {

constexpr uint32_t kBaud = 115200;
constexpr int kCom = 3;
constexpr double kPacedTarget = 1.05;
constexpr double kThroughputTarget = 10.0;  // MB/s

bench::Run Upgrade(const bench::PrivatePortMap& map, uint32_t baud, size_t size) {
    const std::vector<uint8_t> image = test::PatternImage(size);
    auto sim = std::make_shared<sim::NewGenDevice>(sim::NewGenDevice::Options{});
    CSTM32DevNew dev;
    dev.UpdateKind = 0;
    return bench::RunUpgrade(map, sim, kCom, baud, image, [&](const test::TransferMark& mark) {
        return test::UpgradeNewGen(dev, kCom, image, mark);
    });
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "all";
    const size_t given = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
    bench::PrivatePortMap map;
    bool ok = true;
    if (mode == "paced" || mode == "all") {
        const size_t size = given ? given : 1u << 20;
        std::printf("new generation, %zu-byte image, 2048-byte blocks, paced at %u baud\n", size,
                    kBaud);
        ok &= bench::ReportPacedRun(Upgrade(map, kBaud, size), kBaud, kPacedTarget);
    }
    if (mode == "unpaced" || mode == "all") {
        const size_t size = given ? given : 8u << 20;
        const bench::Run r = Upgrade(map, 0, size);
        const double mbps = bench::Throughput(r, size);
        std::printf(
            "new generation, %zu-byte image, unpaced: block transfer %.3f s, %.1f MB/s "
            "(target >= %.0f), process CPU %.0f%%\n",
            size, r.transfer.elapsed, mbps, kThroughputTarget,
            100.0 * r.transfer.processCpu / r.transfer.elapsed);
        ok &= r.ok && mbps >= kThroughputTarget;
    }
    std::printf("%s\n", ok ? "within targets" : "OUTSIDE TARGETS");
    return ok ? 0 : 1;
}
