// Flashes one image into a single simulated first-generation handheld, then into eight at once,
// all paced at 115200 baud, through the multi-port run (its eight workers). Prints the aggregate
// throughput of the eight against the single one's, and the process CPU time (host and
// simulators together) against the elapsed time of the parallel run.
// Targets: speed-up >= 7, CPU share <= 10 % of one core.

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/packages/UpdateFile.h"
#include "core/platform/PortMap.h"
#include "core/workflows/MultiPortRun.h"
#include "sim/lib/FirstGenDevice.h"
#include "sim/lib/PtyLink.h"

using namespace kestrix;

namespace {

constexpr uint32_t kBaud = 115200;
constexpr int kParallel = 8;
constexpr int kFirstPort = 11;
constexpr int kRounds = 2;
constexpr const char* kImageName = "fw.bin";
constexpr const char* kDone = "OK     : Update done!";

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

class Silent : public MultiPortObserver {
    void OnRowAdded(size_t, const std::string&, const std::string&, const std::string&) override {}
    void OnRowStatus(size_t, const RowStatus&) override {}
    void OnRowRemoved(size_t) override {}
    void OnStartAction(const std::string&, bool) override {}
    void OnMessage(const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
};

struct Measure {
    bool ok = false;
    double elapsed = 0;
    double cpu = 0;
};

// Plugs `count` handhelds in, flashes them all in one run and checks what each one holds.
Measure Flash(const std::string& folder, int count, const DevTypeInfo& product,
              const std::vector<uint8_t>& body) {
    std::vector<std::shared_ptr<sim::FirstGenDevice>> devices;
    std::vector<std::unique_ptr<sim::PtyLink>> links;
    std::vector<DevTypeInfo> ports;
    for (int i = 0; i < count; ++i) {
        devices.push_back(std::make_shared<sim::FirstGenDevice>(
            sim::FirstGenDevice::Options{product.DevName, 0}));
        sim::PtyLink::Options options{folder, kFirstPort + i, platform::PortMap::Group::Cdc, kBaud,
                                      false};
        links.push_back(std::make_unique<sim::PtyLink>(devices.back(), options));
        std::string error;
        if (!links.back()->Start(&error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return {};
        }
        DevTypeInfo port;
        port.DevId = links.back()->ComName();
        port.DevName = product.DevName;
        ports.push_back(port);
    }
    Silent silent;
    Measure m;
    {
        MultiPortRun run(silent);
        run.SetDevice(product);
        run.SetFolder(folder);
        run.SetFileNames({kImageName});
        run.SetPortList(FixedPortList(ports));
        run.BuildRows();
        const auto start = std::chrono::steady_clock::now();
        const double cpu0 = ProcessCpuSeconds();
        run.StartOrRetry();
        m.ok = run.WaitIdle(3600 * 1000);
        m.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        m.cpu = ProcessCpuSeconds() - cpu0;
        for (const auto& row : run.Rows()) m.ok = m.ok && row.status == kDone;
    }
    for (auto& d : devices) m.ok = m.ok && d->Flash() == body;
    for (auto& l : links) l->Stop();
    return m;
}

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

    // The machine may be shared: the two are measured in turn, and each keeps its best round.
    Measure one, many;
    for (int round = 0; round < kRounds; ++round) {
        const Measure a = Flash(folder, 1, product, body);
        const Measure b = a.ok ? Flash(folder, kParallel, product, body) : Measure{};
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
