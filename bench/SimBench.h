#pragma once

// What the loader benchmarks share: a private port map for the simulated handhelds, the clocks
// they are measured with (elapsed, process CPU, the driving thread's CPU), and a batch of
// handhelds flashed at once through the multi-port run.

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/PortMap.h"
#include "core/workflows/MultiPortRun.h"
#include "sim/lib/FirstGenDevice.h"
#include "sim/lib/PtyLink.h"
#include "tests/device/NewGenUpgrade.h"

namespace kestrix::bench {

// Points the process-wide port map at a fresh folder and an empty sysfs, removed at the end.
class PrivatePortMap {
  public:
    PrivatePortMap() {
        char pattern[] = "/tmp/kestrix-bench-XXXXXX";
        if (!mkdtemp(pattern)) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        root_ = pattern;
        folder_ = (root_ / "ports").string();
        std::filesystem::create_directories(root_ / "sys");
        std::string error;
        if (!platform::PortMap::EnsureFolder(folder_, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
        platform::PortMap::SetCurrent((root_ / "sys").string(), folder_);
    }
    ~PrivatePortMap() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::string& folder() const { return folder_; }

  private:
    std::filesystem::path root_;
    std::string folder_;
};

inline double CpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A stretch of time on the three clocks.
struct Span {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    double processCpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    double threadCpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);

    struct Result {
        double elapsed;
        double processCpu;
        double threadCpu;
    };
    Result Stop() const {
        return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processCpu,
                CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - threadCpu};
    }
};

// The least time `bytes` can take on a serial line at `baud`, 10 bits a byte.
inline double WireSeconds(uint64_t bytes, uint32_t baud) {
    return static_cast<double>(bytes) * 10.0 / baud;
}

// One line of a paced run: elapsed against the wire-time minimum, and the CPU share.
inline bool ReportPaced(const char* what, const Span::Result& r, uint64_t bytes, uint32_t baud,
                        double target) {
    const double wire = WireSeconds(bytes, baud);
    const double ratio = r.elapsed / wire;
    const double cpuShare = r.processCpu / r.elapsed;
    std::printf(
        "%-34s elapsed %8.2f s  wire minimum %8.2f s  ratio %.4f (target <= %.2f)  "
        "process CPU %5.2f%% (target <= 5%%)  driving thread CPU %5.2f%%\n",
        what, r.elapsed, wire, ratio, target, 100.0 * cpuShare, 100.0 * r.threadCpu / r.elapsed);
    return ratio <= target && cpuShare <= 0.05;
}

// An upgrade measured as a whole and over its block transfer, with the bytes the link carried
// and the host's turnarounds during the transfer as the simulator saw them (microseconds).
struct Run {
    Span::Result whole{};
    Span::Result transfer{};
    uint64_t wholeBytes = 0;
    uint64_t transferBytes = 0;
    std::vector<int64_t> turnarounds;
    bool ok = false;
};

// Plugs `sim` in as COM`port` (paced at `baud`, 0 unpaced) and runs `sequence`(mark), an upgrade
// of `image` that calls the mark around its block transfer; ok when it went through and the
// handheld stored the image.
template <typename Sequence>
Run RunUpgrade(const PrivatePortMap& map, std::shared_ptr<sim::SimDevice> sim, int port,
               uint32_t baud, const std::vector<uint8_t>& image, Sequence sequence);

// The same over a link of any model (`options`' folder and port are filled in).
template <typename Sequence>
Run RunUpgradeOn(const PrivatePortMap& map, std::shared_ptr<sim::SimDevice> sim, int port,
                 sim::PtyLink::Options options, const std::vector<uint8_t>& image,
                 Sequence sequence) {
    options.folder = map.folder();
    options.comNumber = port;
    sim::PtyLink link(sim, options);
    std::string error;
    if (!link.Start(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    Run run;
    Span transfer;
    uint64_t bytesAtStart = 0;
    auto carried = [&] { return link.BytesFromHost() + link.BytesToHost(); };
    const Span whole;
    size_t turnaroundsAtStart = 0;
    const std::string failed = sequence([&](bool starting) {
        if (starting) {
            transfer = Span();
            bytesAtStart = carried();
            turnaroundsAtStart = link.Turnarounds().size();
        } else {
            run.transfer = transfer.Stop();
            run.transferBytes = carried() - bytesAtStart;
            const auto all = link.Turnarounds();
            run.turnarounds.assign(
                all.begin() + static_cast<long>(std::min(turnaroundsAtStart, all.size())),
                all.end());
        }
    });
    run.whole = whole.Stop();
    run.wholeBytes = carried();
    run.ok = failed.empty() && sim->Flash() == image;
    if (!run.ok)
        std::fprintf(stderr, "upgrade failed: %s\n",
                     failed.empty() ? "stored bytes differ" : failed.c_str());
    link.Stop();
    return run;
}

template <typename Sequence>
Run RunUpgrade(const PrivatePortMap& map, std::shared_ptr<sim::SimDevice> sim, int port,
               uint32_t baud, const std::vector<uint8_t>& image, Sequence sequence) {
    sim::PtyLink::Options options;
    options.baud = baud;
    return RunUpgradeOn(map, std::move(sim), port, options, image, sequence);
}

// The value below which `share` (0..1) of the samples lie.
inline double Percentile(std::vector<double> samples, double share) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const size_t at = std::min(samples.size() - 1,
                               static_cast<size_t>(share * static_cast<double>(samples.size())));
    return samples[at];
}

// Both lines of a paced run; true when it went through within the targets (on the whole upgrade).
inline bool ReportPacedRun(const Run& run, uint32_t baud, double target) {
    const bool whole = ReportPaced("  whole upgrade", run.whole, run.wholeBytes, baud, target);
    ReportPaced("  block transfer", run.transfer, run.transferBytes, baud, target);
    return run.ok && whole;
}

// The block transfer's throughput in MB/s (10^6 bytes a second).
inline double Throughput(const Run& run, size_t bytes) {
    return static_cast<double>(bytes) / run.transfer.elapsed / 1e6;
}

// A multi-port run's observer that only passes its messages on to stderr.
class SilentRun : public MultiPortObserver {
    void OnRowAdded(size_t, const std::string&, const std::string&, const std::string&) override {}
    void OnRowStatus(size_t, const RowStatus&) override {}
    void OnRowRemoved(size_t) override {}
    void OnStartAction(const std::string&, bool) override {}
    void OnMessage(const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
};

// A batch flashed: elapsed seconds and process CPU seconds from the run's start to its end.
struct BatchRun {
    bool ok = false;
    double elapsed = 0;
    double cpu = 0;
};

// Plugs `count` first-generation handhelds of `product` in as COM`firstPort` onwards in the
// port-map folder `folder` (paced at `baud`), flashes the image `imageName` of that folder into
// all of them in one multi-port run (its attempts told to `log` when there is one), and checks
// that each row ended `done` and each handheld holds `body`.
inline BatchRun FlashBatch(const std::string& folder, int count, int firstPort, uint32_t baud,
                           const DevTypeInfo& product, const std::vector<uint8_t>& body,
                           const char* imageName, const char* done,
                           std::shared_ptr<AttemptLog> log = nullptr) {
    std::vector<std::shared_ptr<sim::FirstGenDevice>> devices;
    std::vector<std::unique_ptr<sim::PtyLink>> links;
    std::vector<DevTypeInfo> ports;
    for (int i = 0; i < count; ++i) {
        devices.push_back(std::make_shared<sim::FirstGenDevice>(
            sim::FirstGenDevice::Options{product.DevName, 0}));
        sim::PtyLink::Options options{folder, firstPort + i, platform::PortMap::Group::Cdc, baud,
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
    SilentRun silent;
    BatchRun m;
    {
        MultiPortRun run(silent);
        run.SetDevice(product);
        run.SetFolder(folder);
        run.SetFileNames({imageName});
        run.SetPortList(FixedPortList(ports));
        if (log) run.SetAttemptLog(std::move(log));
        run.BuildRows();
        const auto start = std::chrono::steady_clock::now();
        const double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        run.StartOrRetry();
        m.ok = run.WaitIdle(3600 * 1000);
        m.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        m.cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
        for (const auto& row : run.Rows()) m.ok = m.ok && row.status == done;
    }
    for (auto& d : devices) m.ok = m.ok && d->Flash() == body;
    for (auto& l : links) l->Stop();
    return m;
}

}  // namespace kestrix::bench
