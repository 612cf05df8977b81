// Identification of 8 simulated handhelds of mixed families plugged in at once (usb-cdc links):
// the time until all 8 are identified, cold (nothing remembered: each port asked in the fixed
// order, new generation, first generation, programmer, after a quick round) and warm (the
// family that answered each handheld last time asked first).
// Goals: cold <= 1.5 s and warm <= 1.5 s for 8.
// Usage: bench_identify [rounds, default 1]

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

// Both goals are in seconds for the whole set of 8 ports, compared against the slowest round of
// each phase, not the average.
constexpr double kColdGoalSeconds = 1.5;
constexpr double kWarmGoalSeconds = 1.5;

// The DevName values match the names the simulated handhelds below are made with. If
// LoadConfigFromMemory rejects this text, main returns 1 before any link starts.
constexpr const char* kCatalogue = R"(<root><Version>V1.00</Version>
<Device><DevType>1</DevType><ShowName>RK110</ShowName><DevName>RK110</DevName><UpdateFileHeader>RK110</UpdateFileHeader><USBType>0</USBType></Device>
<Device><DevType>2</DevType><ShowName>RK120</ShowName><DevName>RK120</DevName><UpdateFileHeader>RK120</UpdateFileHeader><USBType>0</USBType></Device>
<Device><DevType>16</DevType><ShowName>RK140</ShowName><DevName>RK140</DevName><UpdateFileHeader>RK140</UpdateFileHeader><USBType>1</USBType></Device>
<Device><DevType>11</DevType><ShowName>PQ380</ShowName><DevName>PQ380</DevName><UpdateFileHeader>PQ380</UpdateFileHeader><USBType>1</USBType></Device>
<Device><DevType>12</DevType><ShowName>KORA002</ShowName><DevName>KORA002</DevName><UpdateFileHeader>KORA002</UpdateFileHeader><USBType>2</USBType></Device>
</root>)";

// A handheld as kestrix-sim makes it from FAMILY:COM<n>:key=value...
std::shared_ptr<sim::SimDevice> Make(const std::string& family, const sim::SimParams& params) {
    // `at` throws std::out_of_range for a family name the registry lacks. Each handheld gets no
    // faults.
    return sim::SimFamilies().at(family).make(params, sim::Faults{}, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    // atoi yields 0 for a non-numeric argument, so both that and any value below 1 become one
    // round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    bench::PrivatePortMap map;
    // The state folder sits beside the port map's folder. The trace log writes there, and the
    // family memory lives under its "kestrix" subfolder.
    const std::filesystem::path state = std::filesystem::path(map.folder()).parent_path() / "state";
    CTraceLog trace(CTraceLog::Clock{}, state.string());
    CConfigHelper catalogue(&trace);
    if (!catalogue.LoadConfigFromMemory(kCatalogue)) return 1;

    // There are three first-generation, three new-generation and two programmer handhelds. The
    // last programmer is made with loader=1, so the mix covers both programmer settings.
    std::vector<std::shared_ptr<sim::SimDevice>> devices = {Make("firstgen", {{"name", "RK110"}}),
                                                            Make("firstgen", {{"name", "RK120"}}),
                                                            Make("firstgen", {{"name", "RK110"}}),
                                                            Make("newgen", {{"name", "RK140"}}),
                                                            Make("newgen", {{"name", "PQ380"}}),
                                                            Make("newgen", {{"name", "RK140"}}),
                                                            Make("programmer", {}),
                                                            Make("programmer", {{"loader", "1"}})};
    std::vector<std::unique_ptr<sim::PtyLink>> links;
    std::vector<std::string> ports;
    for (size_t i = 0; i < devices.size(); ++i) {
        sim::PtyLink::Options o;
        o.folder = map.folder();
        // COM numbers run from 3 to 10 in device order. `ports` keeps the same order, so results
        // line up with `devices`.
        o.comNumber = static_cast<int>(3 + i);
        o.model = sim::PtyLink::Model::UsbCdc;
        links.push_back(std::make_unique<sim::PtyLink>(devices[i], o));
        std::string error;
        if (!links.back()->Start(&error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        ports.push_back(links.back()->ComName());
    }

    bool allIdentified = true;
    double worstCold = 0, worstWarm = 0;
    for (int round = 0; round < rounds; ++round) {
        // Deleting the memory folder and building a fresh FamilyMemory makes each round's first
        // phase cold. The same memory object then carries into the warm phase.
        std::filesystem::remove_all(state / "kestrix");
        FamilyMemory memory((state / "kestrix" / FamilyMemory::kFileName).string());
        for (const char* phase : {"cold", "warm"}) {
            // A new identifier is built for each phase, so only the shared memory links cold to
            // warm.
            PortIdentifier identify(catalogue, {.memory = &memory, .trace = &trace});
            const auto start = std::chrono::steady_clock::now();
            const auto results = identify.Identify(ports);
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            int answered = 0, remembered = 0;
            for (const auto& r : results) {
                answered += r.answered;
                remembered += r.fromMemory;
            }
            // All 8 ports must answer in every phase of every round; a single miss in any phase
            // clears this flag for good.
            allIdentified &= answered == static_cast<int>(ports.size());
            // The phase name picks which worst time this phase may raise.
            double& worst = std::string(phase) == "warm" ? worstWarm : worstCold;
            worst = std::max(worst, seconds);
            std::printf(
                "%s: %d of %zu handhelds identified in %.3f s (%d asked their remembered family "
                "first)\n",
                phase, answered, ports.size(), seconds, remembered);
        }
    }
    // The links are stopped before the summary is printed.
    for (auto& link : links) link->Stop();
    // A time goal counts as met only if every handheld was also identified. The exit code is 0
    // whatever the verdicts.
    std::printf(
        "goals: all 8 identified: %s; cold <= %.1f s for 8: %s (%.3f s); warm <= %.1f s for 8: %s "
        "(%.3f s)\n",
        allIdentified ? "met" : "NOT MET", kColdGoalSeconds,
        allIdentified && worstCold <= kColdGoalSeconds ? "met" : "NOT MET", worstCold,
        kWarmGoalSeconds, allIdentified && worstWarm <= kWarmGoalSeconds ? "met" : "NOT MET",
        worstWarm);
    return 0;
}
