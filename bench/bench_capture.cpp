// What a capture costs an upgrade: 1 MiB into a new-generation handheld over the usb-cdc link
// model (64-byte packets, one a direction per 1 ms frame), with a capture running (image
// bodies elided, as by default) and without, alternately. The ratio of the block transfer's
// elapsed times, capture on against off (median of the rounds; goal <= 1.02).
// Usage: bench_capture [rounds, default 3] [KiB, default 1024]

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/SimBench.h"
#include "core/capture/CaptureWriter.h"
#include "core/device/STM32DevNew.h"
#include "sim/lib/NewGenDevice.h"

using namespace kestrix;

namespace {

constexpr int kCom = 5;
constexpr double kGoal = 1.02;

double Transfer(const bench::PrivatePortMap& map, const std::vector<uint8_t>& image, bool& ok) {
    sim::PtyLink::Options cdc;
    cdc.model = sim::PtyLink::Model::UsbCdc;
    auto sim = std::make_shared<sim::NewGenDevice>(sim::NewGenDevice::Options{});
    CSTM32DevNew dev;
    const bench::Run r =
        bench::RunUpgradeOn(map, sim, kCom, cdc, image, [&](const test::TransferMark& mark) {
            return test::UpgradeNewGen(dev, kCom, image, mark);
        });
    ok = ok && r.ok;
    return r.transfer.elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const size_t kib = argc > 2 ? static_cast<size_t>(std::max(4, std::atoi(argv[2]))) : 1024;
    bench::PrivatePortMap map;
    const auto image = test::PatternImage(kib << 10);
    std::vector<double> off, on, ratios;
    bool ok = true;
    uint64_t captureBytes = 0;
    for (int round = 0; round < rounds; ++round) {
        off.push_back(Transfer(map, image, ok));
        const std::string path = map.folder() + "/../bench.capture";
        std::string error;
        auto writer = capture::CaptureWriter::Create(path, {}, &error);
        if (!writer) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        capture::InstallSink(writer);
        on.push_back(Transfer(map, image, ok));
        capture::InstallSink(nullptr);
        writer->Finish();
        captureBytes = std::filesystem::file_size(path);
        std::filesystem::remove(path);
        ratios.push_back(on.back() / off.back());
    }
    const double ratio = bench::Percentile(ratios, 0.5);
    std::printf(
        "usb-cdc new generation %zu KiB: transfer off %.3f s, on %.3f s (medians of %d); "
        "ratio on/off %.4f (goal <= %.2f); capture %llu bytes (%.2f%% of the image)%s\n",
        kib, bench::Percentile(off, 0.5), bench::Percentile(on, 0.5), rounds, ratio, kGoal,
        static_cast<unsigned long long>(captureBytes),
        100.0 * static_cast<double>(captureBytes) / static_cast<double>(image.size()),
        ok ? "" : "  UPGRADE FAILED");
    std::printf("goals: capture ratio <= %.2f: %s\n", kGoal,
                ok && ratio <= kGoal ? "met" : "NOT met");
    return 0;
}
