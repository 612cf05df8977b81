// The fault matrix: every loader family under every fault it can meet, through each of the three
// runs (the single-device run, the multi-port run, the batch run), against the verdict each must
// give. Zero false successes is the invariant checked in every cell: a run reports success only
// when the simulated handheld holds the whole image, and each cell states whether it does.
//
// Each cell runs in a process of its own (forked before any thread exists), with its own port
// map, so that cells run side by side: their time goes in waiting for time-outs, and a cell
// never sees another's handheld. Images are a few blocks long.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "PortRunFixtures.h"
#include "SimFixtures.h"
#include "core/packages/UpdateFile.h"
#include "core/platform/PortMap.h"
#include "core/shell/TraceLog.h"
#include "core/workflows/BatchRun.h"
#include "core/workflows/DownloadRun.h"
#include "core/workflows/MultiPortRun.h"
#include "sim/lib/FirstGenDevice.h"
#include "sim/lib/NewGenDevice.h"
#include "sim/lib/ProgrammerDevice.h"

namespace kestrix::test {
namespace {

enum class Family { FirstGen, NewGen, Programmer };
enum class RunKind { Single, MultiPort, Batch };

const char* RunName(RunKind k) {
    return k == RunKind::Single      ? "single-device"
           : k == RunKind::MultiPort ? "multi-port"
                                     : "batch";
}

// A port-run verdict in both layouts: the multi-port rows' and the batch rows'.
struct PortVerdict {
    const char* multiPort;
    const char* batch;
};
constexpr PortVerdict kOk{"OK     : Update done!", "OK               : Update done!"};
constexpr PortVerdict kWriteFailure{"NG     : Write failure!", "NG               : Write failure!"};
constexpr PortVerdict kEraseFailure{"NG     : Erase failure", "NG               : Erase failure"};
constexpr PortVerdict kCheckFailure{"NG     : Check value failure!",
                                    "NG               : Check value failure!"};
constexpr PortVerdict kEndFailure{"NG     : Send end failure!",
                                  "NG               : Send end failure!"};
// Both runs word any other failure alike.
constexpr PortVerdict kFailure{"NG               : Failure!", "NG               : Failure!"};
// The handheld was pulled: the port watch told the run, its row went, and the pair (multi-port)
// or the connection (batch) is left not done / cut short.
constexpr PortVerdict kPulled{"(pulled)", "(pulled)"};

constexpr const char* kDone = "Update done!";
constexpr const char* kCommunication = "Communication failure, please exit.";
constexpr const char* kErase = "Erase failure, please exit.";
constexpr const char* kCheck = "Check failure, please exit.";

struct Cell {
    Family family;
    std::string what;
    std::string faults;  // the simulator's fault text
    const char* single;  // the single-device run's final status text
    PortVerdict port;    // the multi-port and batch verdicts
    bool whole;          // the handheld ends up holding the whole image
    bool singleWhole;    // ... after the single-device run
};

// Three answers in a row refused (or with a wrong status) with `value`.
std::string Thrice(const std::string& action, const std::string& command,
                   const std::string& value = "") {
    std::string text;
    for (int i = 0; i < 3; ++i) {
        if (i) text += ",";
        text +=
            action + ":" + command + "@" + std::to_string(i) + (value.empty() ? "" : "=" + value);
    }
    return text;
}

// Every reply to the family's commands (the first few of each) split in two writes 5 ms apart,
// the first carrying `at` bytes (the whole reply's first half when it is shorter).
std::string SplitEvery(const std::vector<std::string>& commands, int at) {
    std::string text;
    for (const auto& c : commands) {
        if (!text.empty()) text += ",";
        text += SplitEach(c, 6, 5, [&](int) { return at; });
    }
    return text;
}

const std::vector<std::string> kFirstGenCommands = {"C9", "C0", "C2", "C1", "data", "C3"};
const std::vector<std::string> kNewGenCommands = {"10", "11", "12", "13", "24", "1A",
                                                  "2A", "2C", "15", "2D", "21"};

std::vector<Cell> Cells(Family f) {
    std::vector<Cell> cells;
    auto add = [&](std::string what, std::string faults, const char* single, PortVerdict port,
                   bool whole, std::optional<bool> singleWhole = {}) {
        cells.push_back({f, std::move(what), std::move(faults), single, port, whole,
                         singleWhole.value_or(whole)});
    };
    // The new-generation loader's faults, which the programmer's loader shares.
    auto loaderFaults = [&] {
        // Any status but "accepted" is a refusal, which these loaders' blocks never retry.
        add("block reply with a wrong status", "wrong:2C@1", kCommunication, kCheckFailure, false);
        // Acknowledgements are 13 bytes, data replies longer: after the head, inside the length,
        // after the status, after the echo, before the last byte.
        for (int at : {1, 4, 6, 7, 12})
            add("every reply split after byte " + std::to_string(at),
                SplitEvery(kNewGenCommands, at), kDone, kOk, true);
        add("silent from block 1", "silent-from-block:1", kCommunication, kCheckFailure, false);
        add("unplugged after block 1", "unplug-after-block:1", kCommunication, kPulled, false);
        add("erase refused", Thrice("refuse", "2A", "81"), kErase, kEraseFailure, false);
        add("image check refused", Thrice("refuse", "15", "85"), kCheck, kCheckFailure, true);
        add("end refused", Thrice("refuse", "2D", "81"), kCommunication, kEndFailure, true);
        add("region table refused", Thrice("refuse", "1A", "81"), kCommunication, kFailure, false);
    };
    add("no fault", "", kDone, kOk, true);
    switch (f) {
        case Family::FirstGen:
            // Three blocks (2048 bytes each): header 0xC1, then the data packet, each answered.
            // Drops hit the header's answer (2 s) rather than the data packet's (10 s).
            add("header reply dropped once", "drop:C1@1", kDone, kOk, true);
            add("header reply dropped three times", "drop:C1@1,drop:C1@2,drop:C1@3", kCommunication,
                kWriteFailure, false);
            add("block reply with a wrong status", "wrong:data@1", kDone, kOk, true);
            // A status reply is 6 bytes: every split point.
            for (int at = 1; at <= 5; ++at)
                add("every reply split after byte " + std::to_string(at),
                    SplitEvery(kFirstGenCommands, at), kDone, kOk, true);
            add("header reply delayed within the time-out", "delay:C1@1=800", kDone, kOk, true);
            add("header reply delayed beyond the time-out", "delay:C1@1=2600", kDone, kOk, true);
            add("silent from block 1", "silent-from-block:1", kCommunication, kWriteFailure, false);
            add("unplugged after block 1", "unplug-after-block:1", kCommunication, kPulled, false);
            add("erase refused", Thrice("wrong", "C2"), kErase, kEraseFailure, false);
            // The loader's answer to the end of an upgrade is read and not examined: the image is
            // whole and the upgrade succeeds.
            add("end refused", "wrong:C3@0,wrong:C3@1,wrong:C3@2", kDone, kOk, true);
            // Not in this family: an image check, a time stamp, a region table, a restart.
            break;
        case Family::NewGen:
            // Three blocks (2048 bytes each), each one 0x2C frame and its answer.
            add("block reply dropped once", "drop:2C@1", kDone, kOk, true);
            add("block reply dropped three times", Thrice("drop", "2C"), kCommunication,
                kCheckFailure, false);
            loaderFaults();
            add("block reply delayed within the time-out", "delay:2C@1=500", kDone, kOk, true);
            add("block reply delayed beyond the time-out", "delay:2C@1=2000", kDone, kOk, true);
            add("time stamp refused", Thrice("refuse", "24", "81"), kCommunication, kFailure,
                false);
            // Not in this family: a restart after the upgrade.
            break;
        case Family::Programmer:
            // Four blocks (128 bytes each). Its loader gives a block 10 s, so drops and delays are
            // put on the region table's answer (1 s) instead.
            add("region table reply dropped once", "drop:1A@0", kDone, kOk, true);
            add("region table reply dropped three times", Thrice("drop", "1A"), kCommunication,
                kFailure, false);
            loaderFaults();
            add("region table reply delayed within the time-out", "delay:1A@0=400", kDone, kOk,
                true);
            add("region table reply delayed beyond the time-out", "delay:1A@0=1500", kDone, kOk,
                true);
            // The single-device run restarts the programmer into its loader before the upgrade as
            // well and stops there when it is refused; the port runs go on with the loader that
            // answers, and only the restart after the upgrade decides.
            add("restarts refused", Thrice("refuse", "21", "81"), kCommunication, kFailure, true,
                false);
            // Not in this family: a time stamp.
            break;
    }
    return cells;
}

// What a cell showed.
struct Observed {
    bool ended = false;  // the run ended within its bound
    bool success = false;
    bool whole = false;
    std::string text;

    std::string Serialise() const {
        return std::to_string(ended) + "\n" + std::to_string(success) + "\n" +
               std::to_string(whole) + "\n" + text + "\n";
    }
    static Observed Parse(const std::string& s) {
        Observed o;
        std::istringstream in(s);
        std::string line;
        std::getline(in, line);
        o.ended = line == "1";
        std::getline(in, line);
        o.success = line == "1";
        std::getline(in, line);
        o.whole = line == "1";
        std::getline(in, o.text);
        return o;
    }
};

// Stands between a simulated handheld and its link: when the handheld is pulled, the port watch
// is told first (as a removal the watch sees at once), then the cable goes.
class PullLink : public sim::DeviceLink {
  public:
    PullLink(sim::DeviceLink& link, std::function<void()> onPull)
        : link_(link), onPull_(std::move(onPull)) {}
    void Send(const uint8_t* data, size_t size) override { link_.Send(data, size); }
    void Unplug() override {
        if (onPull_) onPull_();
        link_.Unplug();
    }
    void Reenumerate(int downMs) override { link_.Reenumerate(downMs); }

  private:
    sim::DeviceLink& link_;
    std::function<void()> onPull_;
};

template <typename Device>
class Watched : public Device {
  public:
    using Device::Device;
    void Feed(const uint8_t* data, size_t size, sim::DeviceLink& link) override {
        PullLink pull(link, OnPull());
        Device::Feed(data, size, pull);
    }
    void OnIdle(sim::DeviceLink& link) override {
        PullLink pull(link, OnPull());
        Device::OnIdle(pull);
    }
    void SetOnPull(std::function<void()> f) {
        std::lock_guard<std::mutex> lock(m_);
        onPull_ = std::move(f);
    }

  private:
    // The hook set when the pull happens, called under the lock SetOnPull takes: as with the
    // port watch's hooks, once SetOnPull has returned the hook it replaced runs no more (the run
    // it reaches may be gone).
    std::function<void()> OnPull() {
        return [this] {
            std::lock_guard<std::mutex> lock(m_);
            if (onPull_) onPull_();
        };
    }
    std::mutex m_;
    std::function<void()> onPull_;
};

struct Handheld {
    std::shared_ptr<sim::SimDevice> device;
    std::function<void(std::function<void()>)> setOnPull;
};

template <typename Device, typename... Args>
Handheld MakeWatched(Args&&... args) {
    auto dev = std::make_shared<Watched<Device>>(std::forward<Args>(args)...);
    return {dev, [dev](std::function<void()> f) { dev->SetOnPull(std::move(f)); }};
}

struct Setup {
    DevTypeInfo product;
    std::string deviceList;
    size_t imageSize;
    ImageKind singleFileKind;
    ImageKind portUpdateKind;
};

Setup SetupOf(Family f) {
    switch (f) {
        case Family::FirstGen:
            return {FirstGenProduct(3, "RK110"), "", 5000, ImageKind::Application,
                    ImageKind::Application};
        case Family::NewGen:
            return {ProductRecord(20, 1, "PQ370"), "PQ370", 5000, ImageKind::Application,
                    ImageKind::Application};
        case Family::Programmer:
            return {ProductRecord(12, 2, "KORA002"), "", 500, ImageKind::Programmer,
                    ImageKind::Application};
    }
    return {};
}

Handheld MakeHandheld(Family f, const sim::Faults& faults) {
    switch (f) {
        case Family::FirstGen:
            return MakeWatched<sim::FirstGenDevice>(sim::FirstGenDevice::Options{"RK110", 0},
                                                    faults);
        case Family::NewGen: {
            sim::NewGenDevice::Options o;
            o.ident = "PQ370|1";
            return MakeWatched<sim::NewGenDevice>(o, faults);
        }
        case Family::Programmer: {
            sim::ProgrammerDevice::Options o;
            o.startInLoader = true;
            return MakeWatched<sim::ProgrammerDevice>(o, faults);
        }
    }
    return {};
}

constexpr uint32_t kBoundMs = 240000;  // a run that has not ended by then hangs

class QuietDownload : public DownloadObserver {
    void OnStatus(const std::string&, bool) override {}
    void OnProgressRange(uint32_t) override {}
    void OnProgressStep() override {}
    void OnAction(const std::string&, bool) override {}
};

class QuietMultiPort : public MultiPortObserver {
    void OnRowAdded(size_t, const std::string&, const std::string&, const std::string&) override {}
    void OnRowStatus(size_t, const RowStatus&) override {}
    void OnRowRemoved(size_t) override {}
    void OnStartAction(const std::string&, bool) override {}
    void OnMessage(const std::string&) override {}
};

class BatchEnd : public BatchObserver {
  public:
    void OnRowAdded(size_t, const std::string&, const std::string&) override {}
    void OnRowStatus(size_t, const RowStatus&) override {}
    void OnRowRemoved(size_t) override {}
    void OnMessage(const std::string&) override {}
    void OnCloseRequested() override {}
    void OnConnectionEnded(const std::string&, const RunResult&) override {
        std::lock_guard<std::mutex> lock(m);
        ended = true;
        cv.notify_all();
    }
    bool Wait(uint32_t ms) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return ended; });
    }
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
};

// One cell, in its own process: a private port map with the one handheld on COM3.
Observed RunCell(const Cell& cell, RunKind kind, const std::string& dir) {
    Observed seen;
    const Setup setup = SetupOf(cell.family);
    const std::string folder = dir + "/ports";
    std::filesystem::create_directories(dir + "/sys");
    std::string error;
    if (!platform::PortMap::EnsureFolder(folder, &error)) {
        seen.text = "port map: " + error;
        return seen;
    }
    platform::PortMap::SetCurrent(dir + "/sys", folder);
    setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);

    sim::Faults faults;
    if (!sim::Faults::Parse(cell.faults, faults, &error)) {
        seen.text = "fault text: " + error;
        return seen;
    }
    Handheld handheld = MakeHandheld(cell.family, faults);
    sim::SimLink::Options options;
    options.folder = folder;
    options.comNumber = 3;
    const auto plugged = MakeLink(DefaultLinkKind(), handheld.device, options);
    sim::SimLink& link = *plugged;
    if (!link.Start(&error)) {
        seen.text = "plug: " + error;
        return seen;
    }

    const Bytes body = Body(setup.imageSize, 11);
    const Bytes file = MakeUpdateFile(setup.product, body, setup.deviceList);
    const Bytes image = UsesModelHeader(setup.product) ? body : file;
    const std::string path = dir + "/fw.bin";
    WriteBytes(path, file);
    const auto ports = FixedPortList(PortRecords({3}, setup.product.DevName));

    switch (kind) {
        case RunKind::Single: {
            CTraceLog trace;
            QuietDownload screen;
            DownloadRun run(screen);
            run.SetProduct(setup.product);
            run.SetFileKind(setup.singleFileKind);
            run.SetTraceLog(&trace);
            if (!run.ReadFile(path)) {
                seen.text = "file refused";
                break;
            }
            run.Start();
            seen.ended = run.WaitWorker(kBoundMs);
            seen.text = run.StatusText();
            seen.success = run.Verdict();
            run.Act();
            break;
        }
        case RunKind::MultiPort: {
            QuietMultiPort screen;
            MultiPortRun run(screen);
            run.SetDevice(setup.product, setup.portUpdateKind);
            if (!run.ValidateFile(path)) {
                seen.text = "file refused";
                break;
            }
            run.SetFolder(dir);
            run.SetFileNames({"fw.bin"});
            run.SetPortList(ports);
            run.BuildRows();
            const PortWatch::RunHooks hooks = run.WatchHooks();
            handheld.setOnPull([hooks] { hooks.portRemoved("COM3", true); });
            run.StartOrRetry();
            seen.ended = run.WaitIdle(kBoundMs);
            const auto rows = run.Rows();
            seen.text = rows.empty() ? kPulled.multiPort : rows[0].status;
            seen.success = run.AllJobsDone();
            // A pair not done is named as such.
            if (!seen.success && run.NotDone().empty()) seen.text += " (not listed as not done)";
            handheld.setOnPull({});
            run.Close();
            break;
        }
        case RunKind::Batch: {
            BatchEnd screen;
            BatchRun run(screen);
            run.SetProduct(setup.product);
            run.SetUpdateKind(setup.portUpdateKind);
            if (!run.LoadUpdateImage(path)) {
                seen.text = "file refused";
                break;
            }
            run.SetPortList(ports);
            const PortWatch::RunHooks hooks = run.WatchHooks();
            handheld.setOnPull([hooks] { hooks.portRemoved("COM3", true); });
            run.Open();
            seen.ended = screen.Wait(kBoundMs) && run.WaitIdle(kBoundMs);
            const auto rows = run.Rows();
            handheld.setOnPull({});
            run.Close();
            const BatchRun::Tally tally = run.Counts();
            seen.text = rows.empty() ? kPulled.batch : rows[0].status;
            if (rows.empty() && tally.cutShort != 1) seen.text += " (not counted as cut short)";
            seen.success = tally.ok == 1 && tally.AllOk();
            break;
        }
    }
    link.Stop();
    seen.whole = handheld.device->Flash() == image;
    return seen;
}

// Runs every cell of `family` through the three runs, up to `parallel` processes at a time.
void RunMatrix(Family family) {
    struct Job {
        Cell cell;
        RunKind kind;
        pid_t pid = -1;
        int fd = -1;
        Observed seen;
        bool reported = false;
        std::chrono::steady_clock::time_point started{};
        double seconds = 0;
        int exitStatus = 0;
    };
    std::vector<Job> jobs;
    for (const Cell& c : Cells(family))
        for (RunKind k : {RunKind::Single, RunKind::MultiPort, RunKind::Batch})
            jobs.push_back(Job{c, k, -1, -1, {}, false, {}, 0, 0});

    // Cells that wait out long time-outs start first, so the others fill the time around them.
    std::stable_partition(jobs.begin(), jobs.end(), [](const Job& j) {
        return j.cell.faults.find("silent") != std::string::npos ||
               j.cell.faults.find("unplug") != std::string::npos;
    });

    TempDir root;
    constexpr size_t kParallel = 12;
    size_t next = 0, running = 0;
    std::map<pid_t, size_t> byPid;
    while (next < jobs.size() || running > 0) {
        while (next < jobs.size() && running < kParallel) {
            Job& job = jobs[next];
            const std::string dir = (root / ("cell" + std::to_string(next))).string();
            std::filesystem::create_directories(dir);
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(fds[0]);
                const std::string out = RunCell(job.cell, job.kind, dir).Serialise();
                size_t at = 0;
                while (at < out.size()) {
                    ssize_t n = write(fds[1], out.data() + at, out.size() - at);
                    if (n <= 0) break;
                    at += static_cast<size_t>(n);
                }
                close(fds[1]);
                // exit, not _exit: the sanitizers' checks at exit (leaks, races) set its status.
                std::exit(0);
            }
            close(fds[1]);
            job.pid = pid;
            job.fd = fds[0];
            job.started = std::chrono::steady_clock::now();
            byPid[pid] = next;
            ++next;
            ++running;
        }
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        ASSERT_GT(pid, 0) << std::strerror(errno);
        auto it = byPid.find(pid);
        if (it == byPid.end()) continue;
        Job& job = jobs[it->second];
        --running;
        std::string out;
        char buffer[512];
        ssize_t n;
        while ((n = read(job.fd, buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<size_t>(n));
        close(job.fd);
        job.seen = Observed::Parse(out);
        job.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - job.started).count();
        job.exitStatus = status;
        job.reported = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !out.empty();
    }

    // The slowest cells, for whoever keeps the suite fast.
    std::vector<const Job*> slowest;
    for (const Job& job : jobs) slowest.push_back(&job);
    std::sort(slowest.begin(), slowest.end(),
              [](const Job* a, const Job* b) { return a->seconds > b->seconds; });
    for (size_t i = 0; i < slowest.size() && i < 5; ++i)
        std::printf("  %5.1f s  %s run, %s\n", slowest[i]->seconds, RunName(slowest[i]->kind),
                    slowest[i]->cell.what.c_str());

    for (const Job& job : jobs) {
        const Cell& c = job.cell;
        const std::string where =
            std::string(RunName(job.kind)) + " run, " + c.what + " [" + c.faults + "]";
        EXPECT_TRUE(job.reported) << where << ": the cell's process ended with wait status "
                                  << job.exitStatus;
        if (!job.reported) continue;
        const Observed& o = job.seen;
        EXPECT_TRUE(o.ended) << where << ": no verdict within the bound";
        // Zero false successes: success only with the whole image on the handheld.
        if (o.success) {
            EXPECT_TRUE(o.whole) << where << ": FALSE SUCCESS";
        }
        const char* text = job.kind == RunKind::Single      ? c.single
                           : job.kind == RunKind::MultiPort ? c.port.multiPort
                                                            : c.port.batch;
        const bool wantSuccess = job.kind == RunKind::Single
                                     ? std::string(c.single) == kDone
                                     : std::string(c.port.multiPort) == kOk.multiPort;
        EXPECT_EQ(o.text, text) << where;
        EXPECT_EQ(o.success, wantSuccess) << where;
        EXPECT_EQ(o.whole, job.kind == RunKind::Single ? c.singleWhole : c.whole) << where;
    }
}

// The programmer's first: its 10 s block time-out makes it the longest, and ctest starts tests
// in this order when it knows nothing of their times.
TEST(FaultMatrix, Programmer) {
    RunMatrix(Family::Programmer);
}
TEST(FaultMatrix, FirstGeneration) {
    RunMatrix(Family::FirstGen);
}
TEST(FaultMatrix, NewGeneration) {
    RunMatrix(Family::NewGen);
}

}  // namespace
}  // namespace kestrix::test
