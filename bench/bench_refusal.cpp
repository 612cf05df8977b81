// A wrong handheld refused: the product named is of one family and the handheld plugged in of
// another (an RK110 asked for with a PQ380 plugged, and the other way round), usb-cdc links.
// Measured: the time from the scan's start until identification says what the port holds
// instead, with the options kestrix-cli upgrade gives it (the product's family first, the
// others to explain a silent port, no described waits once the product answered elsewhere);
// the command refuses on that result. Reported as the ratio to the goal.
// Goal: <= 1 s either way round.
// Usage: bench_refusal [rounds, default 3]

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "bench/SimBench.h"
#include "core/packages/ConfigHelper.h"
#include "core/shell/TraceLog.h"
#include "core/workflows/FamilyMemory.h"
#include "core/workflows/PortIdentify.h"
#include "sim/lib/SimRegistry.h"

using namespace kestrix;

namespace {

constexpr double kGoalSeconds = 1.0;

constexpr const char* kCatalogue = R"(<root><Version>V1.00</Version>
<Device><DevType>1</DevType><ShowName>RK110</ShowName><DevName>RK110</DevName><UpdateFileHeader>RK110</UpdateFileHeader><USBType>0</USBType></Device>
<Device><DevType>11</DevType><ShowName>PQ380</ShowName><DevName>PQ380</DevName><UpdateFileHeader>PQ380</UpdateFileHeader><USBType>1</USBType></Device>
</root>)";

struct Direction {
    const char* named;
    ProtocolKind namedFamily;
    const char* family;  // the handheld plugged in, as kestrix-sim makes it
    const char* holds;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    bench::PrivatePortMap map;
    const std::filesystem::path state = std::filesystem::path(map.folder()).parent_path() / "state";
    CTraceLog trace(CTraceLog::Clock{}, state.string());
    CConfigHelper catalogue(&trace);
    if (!catalogue.LoadConfigFromMemory(kCatalogue)) return 1;

    const Direction directions[] = {
        {"PQ380", ProtocolKind::NewGeneration, "firstgen", "RK110"},
        {"RK110", ProtocolKind::FirstGeneration, "newgen", "PQ380"},
    };
    bool allMet = true;
    int com = 3;
    for (const Direction& d : directions) {
        auto device =
            sim::SimFamilies().at(d.family).make({{"name", d.holds}}, sim::Faults{}, nullptr);
        sim::PtyLink::Options o;
        o.folder = map.folder();
        o.comNumber = com++;
        o.model = sim::PtyLink::Model::UsbCdc;
        sim::PtyLink link(device, o);
        std::string error;
        if (!link.Start(&error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        double worst = 0;
        bool told = true;
        for (int round = 0; round < rounds; ++round) {
            // Nothing remembered: the remembered family would only help.
            std::filesystem::remove_all(state / "kestrix");
            FamilyMemory memory((state / "kestrix" / FamilyMemory::kFileName).string());
            PortIdentifier identify(catalogue, {.memory = &memory,
                                                .trace = &trace,
                                                .productFamily = d.namedFamily,
                                                .explainSilence = true,
                                                .describedWaitsOnceFound = false});
            const auto start = std::chrono::steady_clock::now();
            const auto results = identify.Identify({link.ComName()});
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            told &= results.size() == 1 && results[0].answered && results[0].explained &&
                    results[0].record.DevName == d.holds;
            worst = std::max(worst, seconds);
        }
        link.Stop();
        const bool met = told && worst <= kGoalSeconds;
        allMet &= met;
        std::printf(
            "%s asked for, %s plugged in: told in %.3f s at worst of %d (%.2f of the goal)%s\n",
            d.named, d.holds, worst, rounds, worst / kGoalSeconds,
            told ? "" : "; NOT told what the port holds");
    }
    std::printf("goal: refused within %.1f s either way round: %s\n", kGoalSeconds,
                allMet ? "met" : "NOT MET");
    return 0;
}
