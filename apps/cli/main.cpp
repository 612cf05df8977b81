// kestrix-cli: the upgrades of the desktop program, from a terminal.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DoctorCommand.h"
#include "core/device/PassThru.h"
#include "core/packages/ConfigHelper.h"
#include "core/packages/UpdateFile.h"
#include "core/platform/Event.h"
#include "core/platform/PortDiagnosis.h"
#include "core/platform/PortMap.h"
#include "core/shell/TraceLog.h"
#include "core/workflows/BatchRun.h"
#include "core/workflows/DownloadRun.h"
#include "core/workflows/MultiPortRun.h"
#include "core/workflows/PortWatch.h"

using namespace kestrix;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCancelled = 130;

struct Options {
    std::string portMap = platform::PortMap::DefaultFolder();
    std::string sysfs = "/sys";
    std::string catalogue;  // empty: device.xml beside the program
    std::string logDir;     // empty: the working folder
    bool json = false;
    bool watch = false;
    std::string product;  // DevType number or DevName; empty: the connected handheld's
    bool aut = false;
    std::string file;
    int count = 0;   // batch: end after this many verdicts (0: until Ctrl-C)
    int rounds = 0;  // multiport: "Try Again" rounds after the first run
};

void Usage(FILE* out) {
    std::fprintf(
        out,
        "Usage: kestrix-cli [options] COMMAND [arguments]\n\n"
        "Commands:\n"
        "  ports [--watch]           list the USB serial ports and identify each handheld;\n"
        "                            --watch keeps reporting arrivals and removals (Ctrl-C ends)\n"
        "  upgrade [--product P] [--aut] FILE\n"
        "                            upgrade one handheld with FILE, as the download dialog does:\n"
        "                            P is the catalogue DevType or DevName (default: the product\n"
        "                            of the handheld that is plugged in); --aut takes FILE as an\n"
        "                            .AUT image (default: a .bin image). Ctrl-C cancels.\n"
        "                            Exit status 0 only after \"Update done!\".\n"
        "  batch [--product P] [--aut] [--count N] FILE\n"
        "                            production line: every handheld of the product that is\n"
        "                            plugged in, now or later, is upgraded with FILE once per\n"
        "                            connection, up to 8 at once, with a live row per port; the\n"
        "                            product is that of the first handheld identified (P, when\n"
        "                            given, must match it). Pulling a handheld before its OK\n"
        "                            verdict reports where it stopped. Runs until Ctrl-C or until\n"
        "                            N handhelds have their verdict; exit status 0 only when\n"
        "                            every verdict is OK.\n"
        "  multiport [--product P] [--rounds N] LIST\n"
        "                            every connected handheld of the product gets every image\n"
        "                            listed in LIST (a bin.ini or aut.ini beside the images),\n"
        "                            up to 8 handhelds at once, with a row per handheld and\n"
        "                            image; then up to N \"Try Again\" rounds that rerun only the\n"
        "                            rows that failed (default 0). Ctrl-C stops. Exit status 0\n"
        "                            only when every row ends \"OK     : Update done!\".\n"
        "  doctor                    check this PC: serial port access (dialout group), the udev\n"
        "                            rule, ModemManager, the port-map folder, the catalogue, the\n"
        "                            pass-through library and each port present; says what to\n"
        "                            fix. Exit status 0 when nothing needs fixing.\n\n"
        "Options:\n"
        "  --catalogue FILE          the device catalogue (default: device.xml beside the "
        "program)\n"
        "  --port-map DIR            port-map folder with simulated or extra ports\n"
        "                            (default: %s)\n"
        "  --sysfs DIR               where to look for real USB serial ports (default: /sys)\n"
        "  --log-dir DIR             where the log/ folder of trace files goes (default: .)\n"
        "  --json                    one JSON object per line instead of text (batch and\n"
        "                            multiport: events added, status, removed, message, result)\n"
        "  --help                    this text\n",
        platform::PortMap::DefaultFolder().c_str());
}

std::string Json(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::mutex g_out;

void Emit(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_out);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Signals are taken by one thread with sigwait, so they must be blocked before any other
// thread starts.
sigset_t BlockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR2);  // wakes the signal thread when the program ends
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// Sets `event` when Ctrl-C or SIGTERM arrives.
class StopSignal {
public:
    explicit StopSignal(sigset_t set) : set_(set) {
        thread_ = std::thread([this] {
            int sig = 0;
            sigwait(&set_, &sig);
            if (sig != SIGUSR2) {
                stopped_ = true;
                event.Set();
            }
        });
    }
    ~StopSignal() {
        // Wake the signal thread with a signal it waits for but ignores.
        pthread_kill(thread_.native_handle(), SIGUSR2);
        thread_.join();
    }
    bool stopped() const { return stopped_; }
    platform::Event event{true};

private:
    sigset_t set_;
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

struct Context {
    std::unique_ptr<CTraceLog> trace;
    std::unique_ptr<CConfigHelper> catalogue;
    std::unique_ptr<platform::PortProblemLog::Subscription> portProblems;
};

const char* ProblemName(platform::PortProblem p) {
    switch (p) {
        case platform::PortProblem::Permission: return "permission";
        case platform::PortProblem::Busy: return "busy";
        case platform::PortProblem::Gone: return "gone";
        default: return "other";
    }
}

// A port that would not open is told once, as it happens: the scans that met it only see a
// handheld that did not answer.
void TellPortProblems(const Options& o, Context& ctx) {
    const bool json = o.json;
    ctx.portProblems = std::make_unique<platform::PortProblemLog::Subscription>(
        [json](const platform::PortDiagnosis& d) {
            const std::string text = platform::DescribePortProblem(d);
            if (json)
                Emit("{\"event\":\"port-problem\",\"node\":" + Json(d.node) + ",\"problem\":" +
                     Json(ProblemName(d.problem)) + ",\"text\":" + Json(text) + "}");
            else
                std::fprintf(stderr, "kestrix-cli: %s\n", text.c_str());
        });
}

bool Prepare(const Options& o, Context& ctx) {
    platform::PortMap::SetCurrent(o.sysfs, o.portMap);
    ctx.trace = std::make_unique<CTraceLog>(CTraceLog::Clock{}, o.logDir);
    TellPortProblems(o, ctx);
    ctx.catalogue = std::make_unique<CConfigHelper>(ctx.trace.get());
    std::string path = o.catalogue.empty() ? ctx.catalogue->GetConfigPath() : o.catalogue;
    if (!ctx.catalogue->LoadConfig(path)) {
        std::fprintf(stderr,
                     "kestrix-cli: the device catalogue %s could not be read. Check that the file "
                     "exists and is valid, or give another with --catalogue.\n",
                     path.c_str());
        return false;
    }
    CPassThru::SetLoadFailureHandler([](const std::string& text, const std::string& caption) {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    });
    return true;
}

class QuietScans : public PortWatchObserver {
public:
    void OnScanEnded() override { scanned.Set(); }
    platform::Event scanned{false};
};

void PrintPorts(const Options& o, const PortWatch::Snapshot& s) {
    std::map<std::string, DevTypeInfo> identified;
    for (const auto& d : s.connected) identified[d.DevId] = d;
    auto entries = platform::PortMap::Current().List();
    auto ports = PortWatch::ListUsbPorts();
    if (!o.json) {
        if (ports.empty()) {
            Emit("No USB serial port found. Plug in a handheld, or start simulated ones with kestrix-sim.");
            return;
        }
        char line[256];
        std::snprintf(line, sizeof line, "%-9s %-5s %-20s %-10s %s", "PORT", "GROUP", "DEVICE NODE", "REPORTED",
                      "PRODUCT");
        Emit(line);
    }
    for (const auto& [name, unused] : ports) {
        std::string group = "-", node = "-";
        for (const auto& e : entries)
            if (e.comName == name) {
                group = e.group == platform::PortMap::Group::Cdc ? "cdc" : "vcp";
                node = e.devNode;
            }
        if (name == PortWatch::kPassThruPortName) group = "j2534";
        auto it = identified.find(name);
        auto problem = platform::PortProblemLog::For(node);
        std::string reported = it != identified.end() ? it->second.DevName : "";
        std::string show = it != identified.end() ? it->second.ShowName : "";
        if (o.json) {
            Emit("{\"event\":\"port\",\"port\":" + Json(name) + ",\"group\":" + Json(group) + ",\"node\":" +
                 Json(node) + ",\"identified\":" + (it != identified.end() ? "true" : "false") +
                 ",\"name\":" + Json(reported) + ",\"showName\":" + Json(show) +
                 (problem ? ",\"problem\":" + Json(problem->sentence) : std::string()) + "}");
        } else {
            char line[512];
            std::snprintf(line, sizeof line, "%-9s %-5s %-20s %-10s %s", name.c_str(), group.c_str(), node.c_str(),
                          it != identified.end() ? reported.c_str() : problem ? "(not opened)" : "(no answer)",
                          show.c_str());
            Emit(line);
        }
    }
}

int Ports(const Options& o) {
    sigset_t set = BlockStopSignals();
    Context ctx;
    if (!Prepare(o, ctx)) return kExitFailed;
    if (!o.watch) {
        QuietScans scans;
        PortWatch watch(*ctx.catalogue, scans, ctx.trace.get());
        watch.Scan();
        PrintPorts(o, watch.Get());
        return kExitOk;
    }
    // Watch: report each arrival and removal as it happens.
    class Reporter : public PortWatchObserver {
    public:
        Reporter(const Options& o) : o_(o) {}
        void OnScanEnded() override { scanned.Set(); }
        platform::Event scanned{false};
        const Options& o_;
    } reporter(o);
    std::string error;
    platform::PortMap::EnsureFolder(o.portMap, &error);
    PortWatch watch(*ctx.catalogue, reporter, ctx.trace.get());
    watch.Start();
    watch.ShowPanel();
    StopSignal stop(set);
    std::map<std::string, DevTypeInfo> shown;
    if (!o.json) Emit("Watching the USB serial ports; Ctrl-C ends.");
    for (;;) {
        pollfd p[2] = {{stop.event.fd(), POLLIN, 0}, {reporter.scanned.fd(), POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno == EINTR) continue;
        if (p[0].revents & POLLIN) break;
        reporter.scanned.Wait(0);
        std::map<std::string, DevTypeInfo> now;
        for (const auto& d : watch.Get().connected) now[d.DevId] = d;
        for (const auto& [port, d] : now)
            if (!shown.count(port)) {
                if (o.json) Emit("{\"event\":\"arrived\",\"port\":" + Json(port) + ",\"name\":" + Json(d.DevName) +
                                 ",\"showName\":" + Json(d.ShowName) + "}");
                else Emit("+ " + port + "  " + d.DevName + "  " + d.ShowName);
            }
        for (const auto& [port, d] : shown)
            if (!now.count(port)) {
                if (o.json) Emit("{\"event\":\"removed\",\"port\":" + Json(port) + ",\"name\":" + Json(d.DevName) + "}");
                else Emit("- " + port + "  " + d.DevName);
            }
        shown = std::move(now);
    }
    return kExitOk;
}

// Shows the download dialog's status line and progress bar on the terminal.
class Terminal : public DownloadObserver {
public:
    explicit Terminal(bool json) : json_(json), tty_(isatty(STDOUT_FILENO)) {}
    void OnStatus(const std::string& text, bool verdict) override {
        std::lock_guard<std::mutex> lock(m_);
        status_ = text;
        verdict_ = verdict;
        if (json_) {
            Line("{\"event\":\"status\",\"text\":" + Json(text) + ",\"verdict\":" + (verdict ? "true" : "false") + "}");
        } else if (tty_) {
            Draw();
        } else {
            Line(text);
        }
    }
    void OnProgressRange(uint32_t blocks) override {
        std::lock_guard<std::mutex> lock(m_);
        blocks_ = blocks;
        done_ = 0;
        if (json_) Line("{\"event\":\"progress\",\"done\":0,\"blocks\":" + std::to_string(blocks) + "}");
        else if (tty_) Draw();
    }
    void OnProgressStep() override {
        std::lock_guard<std::mutex> lock(m_);
        ++done_;
        if (json_) {
            // One line per percent at most: a 1 MiB image has 8000 blocks.
            int percent = blocks_ ? static_cast<int>(100ull * done_ / blocks_) : 100;
            if (percent != lastPercent_ || done_ == blocks_)
                Line("{\"event\":\"progress\",\"done\":" + std::to_string(done_) + ",\"blocks\":" +
                     std::to_string(blocks_) + "}");
            lastPercent_ = percent;
        } else if (tty_) {
            Draw();
        }
    }
    void OnButton(const std::string&, bool) override {}
    void OnRunEnded() override { ended.Set(); }
    void Finish() {
        std::lock_guard<std::mutex> lock(m_);
        if (tty_ && !json_) std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    platform::Event ended{true};

private:
    void Line(const std::string& s) {
        std::fputs(s.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    void Draw() {
        constexpr int kWidth = 32;
        int filled = blocks_ ? static_cast<int>(static_cast<uint64_t>(kWidth) * done_ / blocks_) : 0;
        int percent = blocks_ ? static_cast<int>(100ull * done_ / blocks_) : 0;
        std::string bar(static_cast<size_t>(filled), '#');
        bar.resize(kWidth, '.');
        const char* colour = verdict_ ? "\033[34m" : "\033[31m";
        std::printf("\r\033[K[%s] %3d%%  %s%s\033[0m", bar.c_str(), percent, colour, status_.c_str());
        std::fflush(stdout);
    }
    std::mutex m_;
    bool json_;
    bool tty_;
    std::string status_;
    bool verdict_ = true;
    uint32_t blocks_ = 0, done_ = 0;
    int lastPercent_ = -1;
};

bool ResolveProduct(const Options& o, Context& ctx, DevTypeInfo& product) {
    if (!o.product.empty()) {
        char* end = nullptr;
        long number = std::strtol(o.product.c_str(), &end, 10);
        product = (*end == '\0') ? ctx.catalogue->GetDevTypeInfo(static_cast<int32_t>(number))
                                 : ctx.catalogue->GetDevTypeInfo(o.product);
        if (product.DevName.empty()) {
            std::fprintf(stderr, "kestrix-cli: no product %s in the catalogue.\n", o.product.c_str());
            return false;
        }
        return true;
    }
    QuietScans scans;
    PortWatch watch(*ctx.catalogue, scans, ctx.trace.get());
    watch.Scan();
    auto s = watch.Get();
    if (!s.HasProduct()) {
        std::fprintf(stderr, "kestrix-cli: Please insert the device. (No handheld answered on the USB serial ports; "
                             "name the product with --product to upgrade one that is in its loader.)\n");
        return false;
    }
    product = s.product;
    return true;
}

int Upgrade(const Options& o) {
    sigset_t set = BlockStopSignals();
    Context ctx;
    if (!Prepare(o, ctx)) return kExitFailed;
    if (!PathHasExtensionText(o.file, o.aut ? update_file::kAutExtension : update_file::kBinExtension)) {
        std::fprintf(stderr, "kestrix-cli: File format incorrect! (%s is not a %s image)\n", o.file.c_str(),
                     o.aut ? ".AUT" : ".bin");
        return kExitFailed;
    }
    DevTypeInfo product;
    if (!ResolveProduct(o, ctx, product)) return kExitFailed;
    // The file kind of the panel's buttons: programmer products take 2 from the .bin button.
    int fileKind = o.aut ? 1 : (product.DevType == dev_type::kKora || IsProgrammerRelative(product.DevType)) ? 2 : 0;

    Terminal terminal(o.json);
    DownloadRun run(terminal);
    run.SetProduct(product);
    run.SetFileKind(fileKind);
    run.SetTraceLog(ctx.trace.get());
    if (!o.json) Emit("Upgrading " + product.ShowName + " (" + product.DevName + ") with " + o.file);
    if (!run.ReadFile(o.file)) {
        std::fprintf(stderr, "kestrix-cli: %s Wrong file!\n", o.file.c_str());
        if (o.json) Emit("{\"event\":\"result\",\"ok\":false,\"status\":\"Wrong file!\"}");
        return kExitFailed;
    }
    StopSignal stop(set);
    run.Start();
    pollfd p[2] = {{terminal.ended.fd(), POLLIN, 0}, {stop.event.fd(), POLLIN, 0}};
    while (poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    bool cancelled = false;
    if (!terminal.ended.IsSet()) {
        // Ctrl-C: what the dialog's Cancel button does.
        run.PressButton();
        cancelled = true;
    }
    run.WaitWorker(2000);
    terminal.Finish();
    const std::string status = run.StatusText();
    const bool ok = !cancelled && status == "Update done!";
    if (o.json)
        Emit(std::string("{\"event\":\"result\",\"ok\":") + (ok ? "true" : "false") + ",\"cancelled\":" +
             (cancelled ? "true" : "false") + ",\"status\":" + Json(status) + "}");
    else if (cancelled)
        Emit("Cancelled.");
    if (ok && run.ButtonCaption() == "ok") run.PressButton();
    return ok ? kExitOk : cancelled ? kExitCancelled : kExitFailed;
}

// The rows of a batch or multi-port run on the terminal: redrawn in place on a terminal, one
// line per change otherwise, JSON events with --json.
class LiveRows {
  public:
    LiveRows(bool json, std::vector<std::string> columns, std::vector<int> widths)
        : json_(json),
          tty_(isatty(STDOUT_FILENO) && !json),
          columns_(std::move(columns)),
          widths_(std::move(widths)) {}

    void Added(size_t index, std::vector<std::string> cells) {
        std::lock_guard<std::mutex> lock(m_);
        rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(std::min(index, rows_.size())),
                     cells);
        if (json_)
            Emit("{\"event\":\"added\"," + Fields(cells) + "}");
        else
            Changed(cells);
    }
    void Status(size_t index, const std::string& text) {
        std::lock_guard<std::mutex> lock(m_);
        if (index >= rows_.size()) return;
        rows_[index].back() = text;
        if (json_)
            Emit("{\"event\":\"status\"," + Fields(rows_[index]) + "}");
        else
            Changed(rows_[index]);
    }
    void Removed(size_t index) {
        std::lock_guard<std::mutex> lock(m_);
        if (index >= rows_.size()) return;
        std::vector<std::string> gone = rows_[index];
        rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
        if (json_) {
            gone.pop_back();
            Emit("{\"event\":\"removed\"," + Fields(gone, false) + "}");
        } else if (tty_) {
            Redraw();
        } else {
            Emit("- " + gone.front());
        }
    }
    // A message box of the run.
    void Message(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_);
        if (json_) {
            Emit("{\"event\":\"message\",\"text\":" + Json(text) + "}");
            return;
        }
        Emit(">> " + text);
        drawn_ = 0;  // the table starts afresh below the message
        if (tty_) Redraw();
    }
    std::vector<std::vector<std::string>> Rows() {
        std::lock_guard<std::mutex> lock(m_);
        return rows_;
    }

  private:
    std::string Fields(const std::vector<std::string>& cells, bool withStatus = true) const {
        std::string out;
        for (size_t i = 0; i < cells.size() && i < columns_.size(); ++i) {
            if (!withStatus && i + 1 == columns_.size()) break;
            if (!out.empty()) out += ',';
            out += "\"" + columns_[i] + "\":" + Json(cells[i]);
        }
        return out;
    }
    std::string Line(const std::vector<std::string>& cells) const {
        std::string out;
        for (size_t i = 0; i < cells.size(); ++i) {
            std::string cell = cells[i];
            if (i + 1 < cells.size())
                cell.resize(std::max<size_t>(cell.size() + 1, static_cast<size_t>(widths_[i])),
                            ' ');
            out += cell;
        }
        return out;
    }
    void Changed(const std::vector<std::string>& cells) {
        if (tty_)
            Redraw();
        else
            Emit(Line(cells));
    }
    void Redraw() {
        std::string out;
        if (drawn_ > 0) out += "\033[" + std::to_string(drawn_) + "F";
        for (const auto& row : rows_) out += "\033[K" + Line(row) + "\n";
        out += "\033[J";
        drawn_ = rows_.size();
        std::lock_guard<std::mutex> lock(g_out);
        std::fputs(out.c_str(), stdout);
        std::fflush(stdout);
    }

    std::mutex m_;
    bool json_;
    bool tty_;
    std::vector<std::string> columns_;
    std::vector<int> widths_;
    std::vector<std::vector<std::string>> rows_;
    size_t drawn_ = 0;
};

// Identifies what is plugged in and keeps watching; waits (until Ctrl-C) for a first handheld
// when `wait` is set. The product is the first handheld's, as in the generic panel.
bool WatchedProduct(const Options& o, Context& ctx, PortWatch& watch, QuietScans& scans,
                    StopSignal& stop, bool wait, DevTypeInfo& product) {
    watch.Scan();
    watch.Start();
    if (!watch.Get().HasProduct() && wait) {
        if (!o.json) Emit("Waiting for a handheld; Ctrl-C ends.");
        while (!watch.Get().HasProduct()) {
            pollfd p[2] = {{stop.event.fd(), POLLIN, 0}, {scans.scanned.fd(), POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno == EINTR) continue;
            if (p[0].revents & POLLIN) return false;
            scans.scanned.Wait(0);
        }
    }
    product = watch.Get().product;
    if (product.DevName.empty()) {
        std::fprintf(stderr, "kestrix-cli: Please insert the device.\n");
        return false;
    }
    if (!o.product.empty()) {
        DevTypeInfo wanted;
        if (!ResolveProduct(o, ctx, wanted)) return false;
        if (wanted.DevName != product.DevName) {
            std::fprintf(stderr, "kestrix-cli: the handheld plugged in is a %s (%s), not a %s.\n",
                         product.ShowName.c_str(), product.DevName.c_str(), wanted.DevName.c_str());
            return false;
        }
    }
    return true;
}

// Waits until `done` is set or Ctrl-C; false on Ctrl-C.
bool WaitOrStop(platform::Event& done, StopSignal& stop) {
    pollfd p[2] = {{done.fd(), POLLIN, 0}, {stop.event.fd(), POLLIN, 0}};
    while (poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    return done.IsSet();
}

int Batch(const Options& o) {
    sigset_t set = BlockStopSignals();
    Context ctx;
    if (!Prepare(o, ctx)) return kExitFailed;
    if (!PathHasExtensionText(o.file,
                              o.aut ? update_file::kAutExtension : update_file::kBinExtension)) {
        std::fprintf(stderr, "kestrix-cli: File format incorrect! (%s is not a %s image)\n",
                     o.file.c_str(), o.aut ? ".AUT" : ".bin");
        return kExitFailed;
    }
    std::string error;
    platform::PortMap::EnsureFolder(o.portMap, &error);
    StopSignal stop(set);
    QuietScans scans;
    PortWatch watch(*ctx.catalogue, scans, ctx.trace.get());
    DevTypeInfo product;
    if (!WatchedProduct(o, ctx, watch, scans, stop, true, product))
        return stop.stopped() ? kExitCancelled : kExitFailed;
    if (!o.aut && IsProgrammerRelative(product.DevType)) {
        std::fprintf(stderr, "kestrix-cli: This device does not support batch upgrades!\n");
        return kExitFailed;
    }

    class Screen : public BatchObserver {
      public:
        Screen(const Options& o, int count)
            : rows(o.json, {"port", "status"}, {10, 0}), count_(count) {}
        void OnRowAdded(size_t index, const std::string& port, const std::string& status) override {
            rows.Added(index, {port, status});
        }
        void OnRowStatus(size_t index, const std::string& status) override {
            rows.Status(index, status);
            if (status.rfind("OK ", 0) != 0 && status.rfind("NG ", 0) != 0) return;
            std::lock_guard<std::mutex> lock(m_);
            ++verdicts;
            if (status.rfind("OK ", 0) != 0) ++failed;
            if (count_ > 0 && verdicts >= count_) enough.Set();
        }
        void OnRowRemoved(size_t index) override { rows.Removed(index); }
        void OnMessage(const std::string& text) override { rows.Message(text); }
        // The dialog closes when its last row goes; a production line waits for the next one.
        void OnCloseRequested() override {}
        LiveRows rows;
        platform::Event enough{true};
        std::mutex m_;
        int verdicts = 0, failed = 0;

      private:
        int count_;
    } screen(o, o.count);

    BatchRun run(screen);
    run.SetUpdateKind(o.aut ? 1 : product.DevType == dev_type::kKora ? 2 : 0);
    run.SetProduct(product);
    if (!run.LoadUpdateImage(o.file)) {
        std::fprintf(stderr, "kestrix-cli: %s Wrong file!\n", o.file.c_str());
        if (o.json) Emit("{\"event\":\"result\",\"ok\":false,\"status\":\"Wrong file!\"}");
        return kExitFailed;
    }
    if (!o.json)
        Emit("Batch upgrade of every " + product.ShowName + " (" + product.DevName + ") with " +
             o.file + "; Ctrl-C ends.");
    run.SetPortList(WatchedPortList(watch));
    watch.SetRunHooks(run.WatchHooks());
    run.Open();
    const bool counted = WaitOrStop(screen.enough, stop);
    watch.ClearRunHooks();
    run.Close();
    int verdicts, failed;
    {
        std::lock_guard<std::mutex> lock(screen.m_);
        verdicts = screen.verdicts;
        failed = screen.failed;
    }
    // Rows still without a verdict were cut short by Ctrl-C.
    int unfinished = 0;
    for (const auto& row : run.Rows())
        if (row.status.rfind("OK ", 0) != 0 && row.status.rfind("NG ", 0) != 0) ++unfinished;
    const bool ok = failed == 0 && unfinished == 0;
    if (o.json)
        Emit(std::string("{\"event\":\"result\",\"ok\":") + (ok ? "true" : "false") +
             ",\"cancelled\":" + (counted ? "false" : "true") +
             ",\"verdicts\":" + std::to_string(verdicts) + ",\"failed\":" + std::to_string(failed) +
             ",\"unfinished\":" + std::to_string(unfinished) + "}");
    else
        Emit(std::to_string(verdicts) + " upgraded (" + std::to_string(failed) + " failed), " +
             std::to_string(unfinished) + " cut short.");
    return unfinished ? kExitCancelled : ok ? kExitOk : kExitFailed;
}

int MultiPort(const Options& o) {
    sigset_t set = BlockStopSignals();
    Context ctx;
    if (!Prepare(o, ctx)) return kExitFailed;
    const size_t cut = o.file.find_last_of("/\\");
    const std::string folder = cut == std::string::npos ? "./" : o.file.substr(0, cut + 1);
    const std::string listName = cut == std::string::npos ? o.file : o.file.substr(cut + 1);
    UpdateListKind kind;
    if (listName == UpdateListFileName(UpdateListKind::Bin))
        kind = UpdateListKind::Bin;
    else if (listName == UpdateListFileName(UpdateListKind::Aut))
        kind = UpdateListKind::Aut;
    else {
        std::fprintf(stderr, "kestrix-cli: the list must be a bin.ini or an aut.ini, not %s\n",
                     listName.c_str());
        return kExitUsage;
    }
    StopSignal stop(set);
    QuietScans scans;
    PortWatch watch(*ctx.catalogue, scans, ctx.trace.get());
    DevTypeInfo product;
    if (!WatchedProduct(o, ctx, watch, scans, stop, false, product)) return kExitFailed;
    for (const auto& d : watch.Get().connected) {
        if (d.DevName != product.DevName) {
            std::fprintf(stderr, "kestrix-cli: Devices are not all the same!\n");
            return kExitFailed;
        }
    }
    if (IsProgrammerRelative(product.DevType)) {
        std::fprintf(stderr, "kestrix-cli: This device does not support batch upgrade!\n");
        return kExitFailed;
    }
    const std::vector<std::string> names = ReadUpdateList(folder, kind);
    if (names.empty()) {
        std::fprintf(stderr, "kestrix-cli: No file selected! (%s lists no image)\n",
                     o.file.c_str());
        return kExitFailed;
    }

    class Screen : public MultiPortObserver {
      public:
        explicit Screen(const Options& o) : rows(o.json, {"port", "file", "status"}, {8, 28, 0}) {}
        void OnRowAdded(size_t index, const std::string& port, const std::string& file,
                        const std::string& status) override {
            rows.Added(index, {port, file, status});
        }
        void OnRowStatus(size_t index, const std::string& status) override {
            rows.Status(index, status);
        }
        void OnRowRemoved(size_t index) override { rows.Removed(index); }
        void OnStartButton(const std::string&, bool) override {}
        void OnMessage(const std::string& text) override { rows.Message(text); }
        void OnRunEnded() override { ended.Set(); }
        LiveRows rows;
        platform::Event ended{false};
    } screen(o);

    MultiPortRun run(screen);
    run.SetDevice(product);
    for (const auto& name : names) {
        if (!run.ValidateFile(folder + name)) {
            std::fprintf(stderr, "kestrix-cli: %s is Wrong file!\n", name.c_str());
            return kExitFailed;
        }
    }
    if (!o.json)
        Emit("Multiple download into every " + product.ShowName + " (" + product.DevName +
             ") from " + o.file);
    run.SetFolder(folder);
    run.SetFileNames(names);
    run.SetPortList(WatchedPortList(watch));
    watch.SetRunHooks(run.WatchHooks());
    run.BuildRows();
    bool stopped = false;
    for (int round = 0; round <= o.rounds && !run.AllJobsDone(); ++round) {
        if (round > 0 && !o.json) Emit("Try Again");
        run.PressStart();
        if (!WaitOrStop(screen.ended, stop)) {
            stopped = true;
            break;
        }
        screen.ended.Wait(0);
    }
    watch.ClearRunHooks();
    run.Close();
    const bool ok = !stopped && run.AllJobsDone();
    if (o.json)
        Emit(std::string("{\"event\":\"result\",\"ok\":") + (ok ? "true" : "false") +
             ",\"cancelled\":" + (stopped ? "true" : "false") +
             ",\"button\":" + Json(run.StartCaption()) + "}");
    else
        Emit(ok        ? "All items have been installed."
             : stopped ? "Stopped."
                       : "Some items failed: " + run.StartCaption());
    return ok ? kExitOk : stopped ? kExitCancelled : kExitFailed;
}
}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](const char* what) -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kestrix-cli: %s needs a value\n", what);
                std::exit(kExitUsage);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return kExitOk;
        } else if (arg == "--port-map") o.portMap = value("--port-map");
        else if (arg == "--sysfs") o.sysfs = value("--sysfs");
        else if (arg == "--catalogue") o.catalogue = value("--catalogue");
        else if (arg == "--log-dir") o.logDir = value("--log-dir");
        else if (arg == "--product") o.product = value("--product");
        else if (arg == "--json") o.json = true;
        else if (arg == "--watch") o.watch = true;
        else if (arg == "--aut") o.aut = true;
        else if (arg == "--count")
            o.count = std::atoi(value("--count").c_str());
        else if (arg == "--rounds")
            o.rounds = std::atoi(value("--rounds").c_str());
        else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "kestrix-cli: unknown option %s (see --help)\n", arg.c_str());
            return kExitUsage;
        } else args.push_back(arg);
    }
    if (args.empty()) {
        Usage(stderr);
        return kExitUsage;
    }
    if (args[0] == "ports" && args.size() == 1) return Ports(o);
    if (args[0] == "doctor" && args.size() == 1)
        return cli::Doctor({o.json, o.catalogue, o.portMap, o.sysfs, Emit, Json});
    if (args[0] == "upgrade" && args.size() == 2) {
        o.file = args[1];
        return Upgrade(o);
    }
    if (args[0] == "batch" && args.size() == 2) {
        o.file = args[1];
        return Batch(o);
    }
    if (args[0] == "multiport" && args.size() == 2) {
        o.file = args[1];
        return MultiPort(o);
    }
    std::fprintf(stderr, "kestrix-cli: unknown command or wrong arguments (see --help)\n");
    return kExitUsage;
}
