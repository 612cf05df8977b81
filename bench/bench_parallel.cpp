// Flashes one image into a single simulated first-generation handheld, then into eight at once,
// all paced at 115200 baud, through the multi-port run (its eight workers). Prints the aggregate
// throughput of the eight against the single one's, and the process CPU time (host and
// simulators together) against the elapsed time of the parallel run.
// Targets: speed-up >= 7, CPU share <= 10 % of one core.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/SimBench.h"
#include "core/packages/UpdateFile.h"
#include "core/platform/PortMap.h"

using namespace kestrix;

namespace {

constexpr uint32_t kBaud = 115200;
constexpr int kParallel = 8;
constexpr int kFirstPort = 11;
constexpr int kRounds = 2;
constexpr const char* kImageName = "fw.bin";
constexpr const char* kDone = "OK     : Update done!";

}  // namespace

int main(int argc, char** argv) {
    const size_t imageSize = argc > 1 ? std::stoul(argv[1]) * 1024 : 64 * 1024;
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("kestrix-bench-" + std::to_string(getpid())))
            .string();
    std::string error;
    if (!platform::PortMap::EnsureFolder(folder, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    platform::PortMap::SetCurrent("", folder);

    DevTypeInfo product;
    product.DevType = 3;
    product.DevName = "RK110";
    product.USBType = ProtocolKind::FirstGeneration;
    std::vector<uint8_t> body(imageSize);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
    const std::vector<uint8_t> file = MakeUpdateFile(product, body, "");
    std::ofstream(std::filesystem::path(folder) / kImageName, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));

    const auto flash = [&](int count) {
        return bench::FlashBatch(folder, count, kFirstPort, kBaud, product, body, kImageName,
                                 kDone);
    };
    // The machine may be shared: the two are measured in turn, and each keeps its best round.
    bench::BatchRun one, many;
    for (int round = 0; round < kRounds; ++round) {
        const bench::BatchRun a = flash(1);
        const bench::BatchRun b = a.ok ? flash(kParallel) : bench::BatchRun{};
        if (!a.ok || !b.ok) {
            one.ok = false;
            break;
        }
        if (round == 0 || a.elapsed < one.elapsed) one = a;
        if (round == 0 || b.elapsed < many.elapsed) many = b;
    }
    std::filesystem::remove_all(folder);
    if (!one.ok || !many.ok) {
        std::fprintf(stderr, "an upgrade failed or a stored image differs\n");
        return 1;
    }
    const double single = static_cast<double>(imageSize) / one.elapsed;
    const double aggregate = static_cast<double>(imageSize) * kParallel / many.elapsed;
    std::printf("first-generation, %zu KiB into 1 and into %d handhelds at %u baud\n",
                imageSize / 1024, kParallel, kBaud);
    std::printf("  speed-up            %.2f x one handheld's throughput (target >= 7)\n",
                aggregate / single);
    std::printf("  process CPU         %.1f %% of one core while %d flash (target <= 10 %%)\n",
                100.0 * many.cpu / many.elapsed, kParallel);
    return 0;
}
