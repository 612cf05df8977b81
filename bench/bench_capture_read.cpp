// What reading a capture costs support's PC, for the captures a stranger may mail:
//  - a repeat bomb: 1 MiB whose "=" pieces repeat a 256 KiB piece some 131,000 times (32 GiB
//    once expanded) must be refused within a second and 64 MiB (peak resident memory growth);
//  - many ports: capture summary of 200,000 ports (each opened, asked its name, closed) within
//    5 s, and linear in them: the CPU time for 200,000 against ten times that for 20,000 (the
//    CPU time is printed beside the elapsed one: on a busy machine the elapsed is mostly waiting).
// Ratios against the goals (goal <= 1 each).
// Usage: bench_capture_read [ports, default 200000]

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/capture/CaptureDecoder.h"

using namespace kestrix;

namespace {

constexpr double kBombSecondsGoal = 1.0;
constexpr double kBombMiBGoal = 64.0;
constexpr double kPortsSecondsGoal = 5.0;
constexpr double kLinearGoal = 1.5;

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double PeakMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

const char* kHeader =
    R"({"kind":"header","format":"kestrix-capture","version":1,"kestrix":"bench"})"
    "\n";

std::string Write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

// The bomb of the report: one line, a 256 KiB piece and as many "=" as fill 1 MiB.
std::string Bomb() {
    std::string text = kHeader;
    text += R"({"t":0,"port":"COM3","kind":"open","family":"firstgen","baud":115200})"
            "\n";
    text += R"({"t":1,"port":"COM3","kind":"io","io":"0>)" + std::string(2 * 256 * 1024, 'a');
    while (text.size() < (1u << 20) - 8) text += " 0>=";
    return text + "\"}\n";
}

std::string Ports(size_t count) {
    std::string text = kHeader;
    text.reserve(count * 220);
    for (size_t i = 0; i < count; ++i) {
        const std::string port = "COM" + std::to_string(i + 1);
        const std::string t = std::to_string(i * 10);
        text += R"({"t":)" + t + R"(,"port":")" + port +
                R"(","kind":"open","family":"firstgen","baud":115200})" + "\n";
        text += R"({"t":)" + t + R"(,"port":")" + port +
                R"(","kind":"io","io":"0>aa55c9 2000<524b313130"})" + "\n";
        text += R"({"t":)" + t + R"(,"port":")" + port + R"(","kind":"close"})" + "\n";
    }
    return text;
}

double CpuNow() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// capture summary's work: read the file, sum up every port. Elapsed seconds; the process's CPU
// seconds in `cpu` (on a busy machine the elapsed time is mostly waiting for a core).
double Summed(const std::string& path, size_t& ports, double& cpu) {
    const double start = Now(), cpuStart = CpuNow();
    std::string error;
    auto file = capture::CaptureFile::Read(path, &error);
    if (!file) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    ports = capture::Summarize(*file).size();
    cpu = CpuNow() - cpuStart;
    return Now() - start;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t count =
        argc > 1 ? static_cast<size_t>(std::max(1000, std::atoi(argv[1]))) : 200000;
    char pattern[] = "/tmp/kestrix-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = pattern;

    const std::string bomb = Write(dir / "bomb.jsonl", Bomb());
    const double before = PeakMiB();
    const double start = Now();
    std::string error;
    const bool read = capture::CaptureFile::Read(bomb, &error).has_value();
    const double bombSeconds = Now() - start;
    const double bombMiB = PeakMiB() - before;
    std::printf("repeat bomb, 1 MiB: %s in %.3f s, %.1f MiB more at the peak (%s)\n",
                read ? "READ" : "refused", bombSeconds, bombMiB, read ? "-" : error.c_str());

    size_t smallPorts = 0, bigPorts = 0;
    double smallCpu = 0, bigCpu = 0;
    const double small =
        Summed(Write(dir / "small.jsonl", Ports(count / 10)), smallPorts, smallCpu);
    const double big = Summed(Write(dir / "big.jsonl", Ports(count)), bigPorts, bigCpu);
    const double linear = bigCpu / (10.0 * smallCpu);
    std::printf(
        "capture summary: %zu ports %.3f s (CPU %.3f s), %zu ports %.3f s (CPU %.3f s); "
        "CPU ratio to linear %.2f\n",
        bigPorts, big, bigCpu, smallPorts, small, smallCpu, linear);

    std::filesystem::remove_all(dir);
    const bool bombMet = !read && bombSeconds <= kBombSecondsGoal && bombMiB <= kBombMiBGoal;
    std::printf(
        "ratios: bomb time %.3f, bomb memory %.3f, ports time %.3f, linearity %.3f "
        "(goal <= 1 each)\n",
        bombSeconds / kBombSecondsGoal, bombMiB / kBombMiBGoal, big / kPortsSecondsGoal,
        linear / kLinearGoal);
    std::printf(
        "goals: bomb refused within %.0f s and %.0f MiB: %s; %zu ports within %.0f s: %s; "
        "linear: %s\n",
        kBombSecondsGoal, kBombMiBGoal, bombMet ? "met" : "NOT met", bigPorts, kPortsSecondsGoal,
        big <= kPortsSecondsGoal ? "met" : "NOT met", linear <= kLinearGoal ? "met" : "NOT met");
    return 0;
}
