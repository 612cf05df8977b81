// Eight simulated first-generation handhelds upgraded at full speed (unpaced links) through the
// batch upgrade window, offscreen. While the rows update, the GUI thread's busy share (time
// spent handling events against the run's elapsed time) and its largest stall (the longest
// single event it handled) are measured.
// Goals: largest stall <= 16 ms (one frame) in every round, busy share <= 10 %. The machine may
// be shared, so each figure is also given in GUI-thread CPU time (preemption excluded). The busy
// share is judged on the best of the rounds, as the other benchmarks keep their best round; a
// stall is felt whenever it happens, so the stall is judged on the worst round, and each round's
// is printed beside the goal.

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "SimBench.h"
#include "core/packages/UpdateFile.h"
#include "core/workflows/PortJob.h"
#include "gui/workflows/BatchUpgradeDlg.h"
#include "sim/lib/FirstGenDevice.h"

using namespace kestrix;

namespace {

// Each handheld gets its own port, COM21 to COM28.
constexpr int kHandhelds = 8;
constexpr int kFirstPort = 21;
constexpr size_t kImageBytes = 512 * 1024;
constexpr int kRounds = 3;
constexpr double kStallGoalMs = 16.0;
constexpr double kBusyGoal = 0.10;
// The exact status text every row must show at a round's end; any other text fails the benchmark.
constexpr const char* kOk = "OK               : Update done!";

// Times every event the GUI thread handles at the outermost level.
class TimedApplication : public QApplication {
  public:
    using QApplication::QApplication;
    // Only outermost events are timed: depth_ rises on every call, measured or not, so events sent
    // from inside a handler or a nested loop count within the event that caused them rather than
    // twice.
    bool notify(QObject* receiver, QEvent* event) override {
        if (!measuring_ || depth_ > 0) {
            ++depth_;
            const bool r = QApplication::notify(receiver, event);
            --depth_;
            return r;
        }
        ++depth_;
        QElapsedTimer t;
        t.start();
        // notify runs on the GUI thread, so the thread CPU clock here gives that thread's own CPU
        // time, leaving out time it waited preempted.
        const double cpu0 = bench::CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const bool r = QApplication::notify(receiver, event);
        const qint64 ns = t.nsecsElapsed();
        const qint64 cpuNs =
            static_cast<qint64>((bench::CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0) * 1e9);
        --depth_;
        busyNs_ += ns;
        // The largest single outermost event of the round is its stall, in wall time and in CPU
        // time.
        maxNs_ = std::max(maxNs_, ns);
        busyCpuNs_ += cpuNs;
        maxCpuNs_ = std::max(maxCpuNs_, cpuNs);
        ++events_;
        return r;
    }
    void Measure(bool on) { measuring_ = on; }
    // Called after the window's first show, so each round's counters begin at zero.
    void Reset() { busyNs_ = maxNs_ = busyCpuNs_ = maxCpuNs_ = events_ = 0; }
    qint64 busyNs_ = 0;
    qint64 maxNs_ = 0;
    qint64 busyCpuNs_ = 0;
    qint64 maxCpuNs_ = 0;
    qint64 events_ = 0;

  private:
    bool measuring_ = false;
    int depth_ = 0;
};

// The product both the update file is made for and each port row carries; its DevName is also the
// name the simulated handhelds are created with.
DevTypeInfo Product() {
    DevTypeInfo p;
    p.DevType = 1;
    p.DevName = "RK110";
    p.ShowName = "RK110 Code Reader";
    p.UpdateFileHeader = "RK110";
    p.USBType = ProtocolKind::FirstGeneration;
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    // Offscreen unless the caller chose a platform, so the benchmark runs without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Made before the application so the port map points at the private folder first; its
    // destructor removes the folder, and fw.AUT with it.
    bench::PrivatePortMap ports;
    TimedApplication app(argc, argv);

    const DevTypeInfo product = Product();
    std::vector<uint8_t> body(kImageBytes);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 13 + 5);
    // The update file sits beside the port-map folder, in the private root.
    const std::string path = ports.folder() + "/../fw.AUT";
    {
        const std::vector<uint8_t> file = MakeUpdateFile(product, body, "");
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr || std::fwrite(file.data(), 1, file.size(), f) != file.size()) {
            std::perror(path.c_str());
            return 1;
        }
        std::fclose(f);
    }

    // The links are started once and serve every round, so each round flashes the same eight
    // handhelds again.
    std::vector<std::unique_ptr<sim::PtyLink>> links;
    std::vector<DevTypeInfo> portList;
    for (int i = 0; i < kHandhelds; ++i) {
        sim::PtyLink::Options o;
        o.folder = ports.folder();
        o.comNumber = kFirstPort + i;
        // Baud 0 leaves the link unpaced.
        o.baud = 0;  // full speed
        links.push_back(std::make_unique<sim::PtyLink>(
            std::make_shared<sim::FirstGenDevice>(sim::FirstGenDevice::Options{"RK110", 0}), o));
        std::string error;
        if (!links.back()->Start(&error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        // Each row copies the product and adds the COM name its link was given.
        DevTypeInfo d = product;
        d.DevId = links.back()->ComName();
        portList.push_back(d);
    }

    // Best values start at 100 % and 1e9 ms, so the first round always replaces them.
    double bestBusy = 1.0, bestStall = 1e9, bestBusyCpu = 1.0, bestStallCpu = 1e9;
    double worstStall = 0.0, worstStallCpu = 0.0;
    size_t changes = 0, frames = 0;
    double elapsedSum = 0.0;
    for (int round = 0; round < kRounds; ++round) {
        CBatchUpgradeDlg dlg;
        dlg.SetUpdateKind(ImageKind::Data);
        dlg.SetProduct(product);
        if (!dlg.LoadUpdateImage(path)) {
            std::fprintf(stderr, "the image did not load\n");
            return 1;
        }
        dlg.SetPortList(FixedPortList(portList));
        // The window's first show (polish, fonts) is not part of the rows' updating.
        dlg.show();
        // Drains the first show's events before Reset, so they do not count.
        QApplication::processEvents();
        app.Reset();
        QElapsedTimer elapsed;
        elapsed.start();
        app.Measure(true);
        QEventLoop loop;
        QTimer poll;
        bool failed = false;
        // Every 20 ms the last column's verdict is read per row: nonzero counts as finished,
        // negative as failed; the loop ends when all eight have one or after 600000 ms.
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            CPortRowModel& m = dlg.Model();
            int done = 0;
            for (int r = 0; r < m.rowCount(); ++r) {
                const int v =
                    m.data(m.index(r, m.columnCount() - 1), CPortRowModel::kVerdictRole).toInt();
                if (v != 0) ++done;
                if (v < 0) failed = true;
            }
            if (done == kHandhelds || elapsed.elapsed() > 600000) loop.quit();
        });
        poll.start(20);
        loop.exec();
        app.Measure(false);
        const double seconds = static_cast<double>(elapsed.nsecsElapsed()) / 1e9;
        // Busy share is summed event time over the round's elapsed time: 0.4 s of events in 8 s
        // gives 0.05, shown as 5.0 %.
        const double busy = static_cast<double>(app.busyNs_) / 1e9 / seconds;
        const double busyCpu = static_cast<double>(app.busyCpuNs_) / 1e9 / seconds;
        // Nanoseconds to milliseconds: 16,000,000 ns is 16 ms, just at the goal.
        const double stall = static_cast<double>(app.maxNs_) / 1e6;
        const double stallCpu = static_cast<double>(app.maxCpuNs_) / 1e6;
        bestBusy = std::min(bestBusy, busy);
        bestStall = std::min(bestStall, stall);
        bestBusyCpu = std::min(bestBusyCpu, busyCpu);
        bestStallCpu = std::min(bestStallCpu, stallCpu);
        worstStall = std::max(worstStall, stall);
        worstStallCpu = std::max(worstStallCpu, stallCpu);
        // Overwritten each round, so the figures printed are this round's.
        changes = dlg.Model().ChangesApplied();
        frames = dlg.Model().FramesApplied();
        elapsedSum += seconds;
        // A row whose verdict looked fine still fails unless its status equals kOk exactly.
        for (int r = 0; r < dlg.Model().rowCount(); ++r)
            if (dlg.Model().Status(r) != QLatin1String(kOk)) failed = true;
        if (failed) {
            std::fprintf(stderr, "round %d: not every handheld ended OK\n", round + 1);
            return 1;
        }
        std::printf(
            "round %d: %zu row changes in %zu frames, %lld events; GUI busy %.1f %% "
            "(CPU %.1f %%), largest stall %.2f ms (CPU %.2f ms; goal <= %.0f ms: %s)\n",
            round + 1, changes, frames, static_cast<long long>(app.events_), busy * 100.0,
            busyCpu * 100.0, stall, stallCpu, kStallGoalMs,
            stall <= kStallGoalMs ? "met" : "NOT met");
        dlg.OnClose();
        QEventLoop closed;
        QObject::connect(&dlg, &QDialog::finished, &closed, &QEventLoop::quit);
        // Waits for finished only while the window is still shown, so the dialog is closed before
        // it is destroyed at the end of the round.
        if (dlg.isVisible()) closed.exec();
    }
    for (auto& l : links) l->Stop();

    std::printf(
        "batch window, %d handhelds at full speed, %zu KiB each, %d rounds (%.1f s of runs)\n",
        kHandhelds, kImageBytes / 1024, kRounds, elapsedSum);
    std::printf(
        "GUI-thread busy share (best round): %.1f %% of the run, CPU %.1f %% (goal <= %.0f %%)\n",
        bestBusy * 100.0, bestBusyCpu * 100.0, kBusyGoal * 100.0);
    std::printf("largest GUI-thread stall (best round): %.2f ms, CPU %.2f ms\n", bestStall,
                bestStallCpu);
    std::printf(
        "largest GUI-thread stall (worst round): %.2f ms, CPU %.2f ms (goal <= %.0f ms in every "
        "round)\n",
        worstStall, worstStallCpu, kStallGoalMs);
    // Busy is judged on the best round and stall on the worst; the exit status stays 0 either way,
    // only a failed upgrade returns 1.
    const bool met = bestBusy <= kBusyGoal && worstStall <= kStallGoalMs;
    std::printf("goal %s\n", met ? "met" : "NOT met");
    return 0;
}
