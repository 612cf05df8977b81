// The three serial families over the link models a real handheld has:
//  * usb-cdc (64-byte packets, one a direction per 1 ms frame, baud ignored): the block
//    transfer's elapsed time against the least time the protocol's own frames need on that
//    link (goal <= 1.10 for every family), and the host's turnaround measured at the simulator
//    (a reply's last byte reaching the host -> the host's next bytes; goal median <= 0.5 ms,
//    99th percentile <= 2 ms);
//  * vcp at 115200 baud with the bridge's latency timer at 16 ms and in low-latency mode (1 ms):
//    what low-latency mode gains.
// The minimum is computed from the frame sizes of the protocol (a resend cannot raise it); the
// handheld's erase happens before the transfer and is not counted; its block writes take no
// time in the simulator.
// Usage: bench_links [cdc|vcp|all] [scale, default 1: image sizes times this]

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/SimBench.h"
#include "core/device/FirstGenProtocol.h"
#include "core/device/STM32Dev.h"
#include "core/device/STM32DevKora.h"
#include "core/device/STM32DevNew.h"
#include "sim/lib/FirstGenDevice.h"
#include "sim/lib/NewGenDevice.h"
#include "sim/lib/ProgrammerDevice.h"

using namespace kestrix;

namespace {

constexpr int kCom = 5;
constexpr int kEraseMs = 300;  // the handheld's own erase, outside the measured transfer
constexpr double kRatioGoal = 1.10;
constexpr double kMedianGoalMs = 0.5;
constexpr double kP99GoalMs = 2.0;
constexpr uint32_t kVcpBaud = 115200;

// One exchange of the block transfer: what the host sends and what the handheld answers.
struct Exchange {
    size_t host;
    size_t reply;
};

// The exchanges of writing `size` bytes in blocks of `block`, from the frame layouts.
std::vector<Exchange> FirstGenBlocks(size_t size, size_t block) {
    std::vector<Exchange> out;
    for (size_t at = 0; at < size; at += block) {
        const size_t n = std::min(block, size - at);
        out.push_back({10, firstgen::kStatusReplyLength});  // block header
        out.push_back({n + firstgen::kPacketTrailer, firstgen::kStatusReplyLength});  // data packet
    }
    return out;
}
std::vector<Exchange> NewGenBlocks(size_t size, size_t block) {
    std::vector<Exchange> out;
    for (size_t at = 0; at < size; at += block) {
        const size_t n = std::min(block, size - at);
        const size_t payload = 1 + newgen::kBlockHeader + n + newgen::kBlockSumSize;
        out.push_back({payload + newgen::kFrameOverhead, newgen::kAckLength});
    }
    return out;
}

// usb-cdc: each side of an exchange takes its packets' frames, one packet a frame.
double CdcMinimumSeconds(const std::vector<Exchange>& exchanges) {
    const auto packets = [](size_t bytes) {
        return (bytes + sim::PtyLink::kUsbPacket - 1) / sim::PtyLink::kUsbPacket;
    };
    double ms = 0;
    for (const auto& e : exchanges) ms += static_cast<double>(packets(e.host) + packets(e.reply));
    return ms / 1000.0;
}
// vcp: the wire time of both sides.
double WireMinimumSeconds(const std::vector<Exchange>& exchanges, uint32_t baud) {
    uint64_t bytes = 0;
    for (const auto& e : exchanges) bytes += e.host + e.reply;
    return bench::WireSeconds(bytes, baud);
}

struct Family {
    const char* name;
    size_t imageSize;
    std::vector<Exchange> (*exchanges)(size_t size);
    bench::Run (*run)(const bench::PrivatePortMap&, const sim::PtyLink::Options&,
                      const std::vector<uint8_t>&);
};

std::string FirstGenUpgrade(CSTM32Dev& dev, const std::vector<uint8_t>& image,
                            const test::TransferMark& mark) {
    if (!dev.OpenPort(kCom) || dev.EnterUpgradeMode() != 1 || dev.EraseFlash() != 1) return "start";
    mark(true);
    if (std::string failed = test::WriteBlocks(dev, image, firstgen::kBlockSize); !failed.empty())
        return failed;
    mark(false);
    if (!dev.EndUpgrade()) return "end";
    dev.ClosePort();
    return "";
}

const Family kFamilies[] = {
    {"first generation", 64 << 10, [](size_t s) { return FirstGenBlocks(s, firstgen::kBlockSize); },
     [](const bench::PrivatePortMap& map, const sim::PtyLink::Options& o,
        const std::vector<uint8_t>& image) {
         auto sim =
             std::make_shared<sim::FirstGenDevice>(sim::FirstGenDevice::Options{"RK110", kEraseMs});
         CSTM32Dev dev;
         dev.SetDevType(5);
         return bench::RunUpgradeOn(map, sim, kCom, o, image, [&](const test::TransferMark& mark) {
             return FirstGenUpgrade(dev, image, mark);
         });
     }},
    {"new generation", 128 << 10, [](size_t s) { return NewGenBlocks(s, newgen::kBlockSize); },
     [](const bench::PrivatePortMap& map, const sim::PtyLink::Options& o,
        const std::vector<uint8_t>& image) {
         sim::NewGenDevice::Options options;
         options.eraseMs = kEraseMs;
         auto sim = std::make_shared<sim::NewGenDevice>(options);
         CSTM32DevNew dev;
         return bench::RunUpgradeOn(map, sim, kCom, o, image, [&](const test::TransferMark& mark) {
             return test::UpgradeNewGen(dev, kCom, image, mark);
         });
     }},
    {"programmer", 32 << 10, [](size_t s) { return NewGenBlocks(s, newgen::kProgrammerBlockSize); },
     [](const bench::PrivatePortMap& map, const sim::PtyLink::Options& o,
        const std::vector<uint8_t>& image) {
         sim::ProgrammerDevice::Options options;
         options.startInLoader = true;
         options.loader.eraseMs = kEraseMs;
         auto sim = std::make_shared<sim::ProgrammerDevice>(options);
         CSTM32DevKora dev;
         return bench::RunUpgradeOn(map, sim, kCom, o, image, [&](const test::TransferMark& mark) {
             return test::UpgradeProgrammer(dev, kCom, image, mark);
         });
     }},
};

std::string Verdict(bool met) {
    return met ? "met" : "NOT MET";
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "all";
    const double scale = argc > 2 ? std::atof(argv[2]) : 1.0;
    bench::PrivatePortMap map;
    std::string goals;
    if (mode == "cdc" || mode == "all") {
        sim::PtyLink::Options cdc;
        cdc.model = sim::PtyLink::Model::UsbCdc;
        std::vector<double> turnaroundsMs;
        for (const Family& f : kFamilies) {
            const size_t size = std::max<size_t>(
                4096, static_cast<size_t>(static_cast<double>(f.imageSize) * scale));
            const auto image = test::PatternImage(size);
            const bench::Run r = f.run(map, cdc, image);
            const double minimum = CdcMinimumSeconds(f.exchanges(size));
            const double ratio = r.transfer.elapsed / minimum;
            std::vector<double> ms;
            for (int64_t us : r.turnarounds) ms.push_back(static_cast<double>(us) / 1000.0);
            turnaroundsMs.insert(turnaroundsMs.end(), ms.begin(), ms.end());
            std::printf(
                "usb-cdc  %-17s %7zu bytes: transfer %6.3f s, minimum %6.3f s, ratio %.3f; "
                "turnaround median %.3f ms, p99 %.3f ms (%zu)%s\n",
                f.name, size, r.transfer.elapsed, minimum, ratio, bench::Percentile(ms, 0.5),
                bench::Percentile(ms, 0.99), ms.size(), r.ok ? "" : "  UPGRADE FAILED");
            goals += std::string("usb-cdc ") + f.name +
                     " ratio <= 1.10: " + Verdict(r.ok && ratio <= kRatioGoal) + "; ";
        }
        const double median = bench::Percentile(turnaroundsMs, 0.5),
                     p99 = bench::Percentile(turnaroundsMs, 0.99);
        std::printf("host turnaround, all families: median %.3f ms, p99 %.3f ms over %zu replies\n",
                    median, p99, turnaroundsMs.size());
        goals +=
            "turnaround median <= 0.5 ms: " +
            Verdict(!turnaroundsMs.empty() && median <= kMedianGoalMs) +
            "; turnaround p99 <= 2 ms: " + Verdict(!turnaroundsMs.empty() && p99 <= kP99GoalMs) +
            "; ";
    }
    if (mode == "vcp" || mode == "all") {
        for (size_t which : {size_t{1}, size_t{2}}) {
            const Family& f = kFamilies[which];
            const size_t size = std::max<size_t>(
                2048, static_cast<size_t>(static_cast<double>(f.imageSize) * scale / 8));
            const auto image = test::PatternImage(size);
            const double wire = WireMinimumSeconds(f.exchanges(size), kVcpBaud);
            double elapsed[2] = {};
            int i = 0;
            for (int latency : {sim::PtyLink::kDefaultLatencyMs, sim::PtyLink::kLowLatencyMs}) {
                sim::PtyLink::Options vcp;
                vcp.model = sim::PtyLink::Model::Vcp;
                vcp.baud = kVcpBaud;
                vcp.latencyMs = latency;
                const bench::Run r = f.run(map, vcp, image);
                elapsed[i++] = r.transfer.elapsed;
                std::printf(
                    "vcp      %-17s %7zu bytes, latency timer %2d ms: transfer %6.3f s, wire "
                    "minimum %6.3f s, "
                    "ratio %.3f%s\n",
                    f.name, size, latency, r.transfer.elapsed, wire, r.transfer.elapsed / wire,
                    r.ok ? "" : "  UPGRADE FAILED");
            }
            std::printf(
                "vcp      %-17s low-latency mode takes %.0f%% of the default's time (%.2fx "
                "faster)\n",
                f.name, 100.0 * elapsed[1] / elapsed[0], elapsed[0] / elapsed[1]);
            goals += std::string("vcp ") + f.name +
                     " low-latency gain: " + (elapsed[1] < elapsed[0] ? "shown" : "NOT SHOWN") +
                     "; ";
        }
    }
    std::printf("goals: %s\n", goals.c_str());
    return 0;
}
