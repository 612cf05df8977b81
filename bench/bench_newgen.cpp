// A new-generation upgrade into a simulated handheld over a pseudo-terminal:
//  * paced at 115200 baud: elapsed against the wire-time minimum of the bytes both ways
//    (target <= 1.05) and the process's CPU share (target <= 5%);
//  * unpaced: the block transfer's throughput in MB/s, the median of 5 runs (target >= 10).
// Usage: bench_newgen [paced|unpaced|all] [image bytes; default 1 MiB paced, 8 MiB unpaced]
//        [unpaced runs, default 5]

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
constexpr int kUnpacedRuns = 5;

bench::Run Upgrade(const bench::PrivatePortMap& map, uint32_t baud, size_t size) {
    const std::vector<uint8_t> image = test::PatternImage(size);
    auto sim = std::make_shared<sim::NewGenDevice>(sim::NewGenDevice::Options{});
    CSTM32DevNew dev;
    dev.SetUpdateKind(0);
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
    std::string goals;
    if (mode == "paced" || mode == "all") {
        const size_t size = given ? given : 1u << 20;
        std::printf("new generation, %zu-byte image, 2048-byte blocks, paced at %u baud\n", size,
                    kBaud);
        const bool met = bench::ReportPacedRun(Upgrade(map, kBaud, size), kBaud, kPacedTarget);
        goals += std::string("paced ratio <= 1.05: ") + (met ? "met" : "NOT MET") + "; ";
        ok &= met;
    }
    if (mode == "unpaced" || mode == "all") {
        // One short transfer swings widely with what else the machine does: the median of
        // several runs of a large one, with their spread.
        const size_t size = given ? given : 8u << 20;
        const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : kUnpacedRuns;
        std::vector<double> mbps;
        bool allOk = true;
        for (int i = 0; i < runs; ++i) {
            const bench::Run r = Upgrade(map, 0, size);
            allOk &= r.ok;
            mbps.push_back(bench::Throughput(r, size));
            std::printf(
                "new generation, %zu-byte image, unpaced, run %d: block transfer %.3f s, %.1f "
                "MB/s, "
                "process CPU %.0f%%\n",
                size, i + 1, r.transfer.elapsed, mbps.back(),
                100.0 * r.transfer.processCpu / r.transfer.elapsed);
        }
        const double median = bench::Percentile(mbps, 0.5);
        std::printf("unpaced throughput: median %.1f MB/s of %d runs (spread %.1f to %.1f MB/s)\n",
                    median, runs, bench::Percentile(mbps, 0.0), bench::Percentile(mbps, 1.0));
        const bool met = allOk && median >= kThroughputTarget;
        goals += std::string("unpaced median >= 10 MB/s: ") + (met ? "met" : "NOT MET");
        ok &= met;
    }
    std::printf("goals: %s\n", goals.c_str());
    return ok ? 0 : 1;
}
