// kestrix-cli ports: the USB serial ports and the handheld on each; --watch reports arrivals
// and removals until Ctrl-C.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "../Output.h"
#include "Commands.h"
#include "core/workflows/FamilyMemory.h"
#include "core/workflows/PortIdentify.h"

namespace kestrix::cli {

namespace {

// Prints a line per port in port order, each as soon as it and every port before it have been
// identified; on a terminal a spinner with the count of ports still asked stays below the lines.
class PortLines : public PortIdentifyObserver {
  public:
    // entries_ is a snapshot of the port map taken here; Print looks a port's group and node up in
    // it, so a port mapped only later prints "-".
    PortLines(const Options& o, std::vector<std::string> ports)
        : json_(o.json),
          tty_(!o.json && AnsiTerminal()),
          total_(ports.size()),
          order_(std::move(ports)),
          entries_(platform::PortMap::Current().List()) {}

    // Results may arrive in any order: with order COM3, COM4, COM5, a result for COM5 waits in
    // pending_, COM3 then prints alone, and COM4 prints itself and then COM5.
    void OnPortIdentified(const PortIdentity& r) override {
        std::lock_guard<std::mutex> lock(m_);
        ++done_;
        // answered is a bool, so it adds 0 or 1.
        answered_ += r.answered;
        // emplace keeps the first result if a port is reported twice.
        pending_.emplace(r.portName, r);
        while (next_ < order_.size()) {
            auto it = pending_.find(order_[next_]);
            if (it == pending_.end()) break;
            Print(it->second);
            pending_.erase(it);
            ++next_;
        }
        // The spinner is redrawn after the printed lines, so it stays below them.
        if (tty_) DrawSpinner();
    }

    // Called a few times a second by the waiting thread.
    void Tick() {
        std::lock_guard<std::mutex> lock(m_);
        // Each tick advances the spinner one frame.
        ++frame_;
        if (tty_) DrawSpinner();
    }

    void Finish() {
        std::lock_guard<std::mutex> lock(m_);
        // Cancelled: what was identified behind a port that never answered is still shown.
        for (; next_ < order_.size(); ++next_) {
            auto it = pending_.find(order_[next_]);
            if (it != pending_.end()) Print(it->second);
        }
        pending_.clear();
        // On a terminal the spinner line is cleared and replaced by the final count.
        if (tty_)
            Emit("\r\033[K" + std::to_string(answered_) + " of " + std::to_string(total_) +
                 " ports answered.");
    }
    size_t answered() {
        std::lock_guard<std::mutex> lock(m_);
        return answered_;
    }

  private:
    // Called with the lock held.
    void Print(const PortIdentity& r) {
        // Both stay "-" when the port is not in the snapshot; if several entries share the name,
        // the last one wins.
        std::string group = "-", node = "-";
        for (const auto& e : entries_)
            if (e.comName == r.portName) {
                group = e.group == platform::PortMap::Group::Cdc ? "cdc" : "vcp";
                node = e.devNode;
            }
        // The pass-through interface is labelled j2534 whatever the snapshot says.
        if (r.portName == PortWatch::kPassThruPortName) group = "j2534";
        // A logged problem on the node changes the text line's reported column and adds a field to
        // the JSON line.
        auto problem = platform::PortProblemLog::For(node);
        // A programmer still in its application is named by its application's model; an
        // upgrade switches it to its loader first.
        const std::string reported = r.answered ? r.model : "";
        const std::string show = r.programmerApplication
                                     ? "programmer in its application (upgradable)"
                                     : r.record.ShowName;
        if (json_) {
            Json port{{"event", "port"}, {"port", ShownPort(r.portName)}, {"group", group},
                      {"node", node},    {"identified", r.answered},      {"name", reported},
                      {"showName", show}};
            if (r.programmerApplication) port["application"] = true;
            if (problem) port["problem"] = problem->sentence;
            Emit(port);
            return;
        }
        // snprintf truncates a longer line to fit the buffer.
        char line[512];
        // The node comes from a port-map link, the name from the handheld: either may hold
        // control bytes.
        std::snprintf(line, sizeof line, "%-9s %-5s %-20s %-10s %s",
                      Shown(ShownPort(r.portName)).c_str(), group.c_str(), Shown(node).c_str(),
                      r.answered ? Shown(reported).c_str()
                      : problem  ? "(not opened)"
                                 : "(no answer)",
                      Shown(show).c_str());
        // On a terminal the spinner's line is cleared first, so the port line takes its place.
        Emit(std::string(tty_ ? "\r\033[K" : "") + line);
    }

    void DrawSpinner() {
        // The frame cycles through the four characters, one per tick.
        static const char* kFrames = "|/-\\";
        // Once every port has answered no spinner is drawn; Finish writes the final count line.
        if (done_ >= total_) return;
        std::string text = "\r\033[K" + std::string(1, kFrames[frame_ % 4]) + " asking " +
                           std::to_string(total_ - done_) + " of " + std::to_string(total_) +
                           " ports...";
        // No newline is written, so the next "\r" overwrites the spinner.
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    }

    std::mutex m_;
    bool json_, tty_;
    size_t total_, done_ = 0, answered_ = 0, frame_ = 0;
    std::vector<std::string> order_;
    size_t next_ = 0;                              // the first port of order_ not printed yet
    std::map<std::string, PortIdentity> pending_;  // identified, waiting for a port before it
    std::vector<platform::PortMap::Entry> entries_;
};

int List(const Options& o, Context& ctx, HeldStopSignals set) {
    std::vector<std::string> ports;
    for (const auto& [name, unused] : PortWatch::ListUsbPorts())
        // --port asks about one serial port, not the pass-through interface beside it.
        if (o.port.empty() || name != PortWatch::kPassThruPortName) ports.push_back(name);
    // In JSON mode an empty list still runs on and emits a result with zero ports.
    if (ports.empty() && !o.json) {
        Emit(
            "No USB serial port found. Plug in a handheld, or start simulated ones with "
            "kestrix-sim.");
        return kExitOk;
    }
    if (!o.json) {
        char line[256];
        std::snprintf(line, sizeof line, "%-9s %-5s %-20s %-10s %s", "PORT", "GROUP", "DEVICE NODE",
                      "REPORTED", "PRODUCT");
        Emit(line);
    }
    // The pass-through notice is given only when that interface is among the ports asked.
    if (std::find(ports.begin(), ports.end(), PortWatch::kPassThruPortName) != ports.end())
        WantPassThruNotice();
    StopSignal stop(set);
    PortLines lines(o, ports);
    FamilyMemory memory(FamilyMemory::DefaultPath());
    PortIdentifier identify(*ctx.catalogue, {.memory = &memory, .trace = ctx.trace.get()});
    identify.Start(ports, &lines);
    bool cancelled = false;
    // Each time the wait times out the spinner ticks; Cancel is called once, and the loop keeps
    // waiting until the identifier finishes.
    while (!identify.Wait(120)) {
        if (stop.stopped() && !cancelled) {
            identify.Cancel();
            cancelled = true;
        }
        lines.Tick();
    }
    lines.Finish();
    // ok is false only when the run was cancelled, however many ports answered.
    if (o.json)
        Emit(Json{{"event", "result"},
                  {"ok", !cancelled},
                  {"cancelled", cancelled},
                  {"ports", ports.size()},
                  {"identified", lines.answered()}});
    return cancelled ? kExitCancelled : kExitOk;
}

int Watch(const Options& o, Context& ctx, HeldStopSignals set) {
    QuietScans reporter;
    PortWatch watch(*ctx.catalogue, reporter, ctx.trace.get());
    watch.Start();
    watch.ShowPanel();
    StopSignal stop(set);
    std::map<std::string, DevTypeInfo> shown;
    if (!o.json) Emit("Watching the USB serial ports; Ctrl-C ends.");
    for (;;) {
        // Index 0 is the stop handle, so a stop ends the loop; otherwise a scan has finished.
        if (platform::WaitAny({stop.WaitHandle(), reporter.scanned.WaitHandle()}, -1) == 0) break;
        reporter.scanned.Wait(0);
        std::map<std::string, DevTypeInfo> now;
        // Devices are keyed by DevId, which is also what the events print as the port.
        for (const auto& d : watch.Get().connected) now[d.DevId] = d;
        // Keys new since the last scan are reported as arrivals.
        for (const auto& [port, d] : now)
            if (!shown.count(port)) {
                if (o.json)
                    Emit(Json{{"event", "arrived"},
                              {"port", ShownPort(port)},
                              {"name", d.DevName},
                              {"showName", d.ShowName}});
                else
                    Emit("+ " + Shown(ShownPort(port)) + "  " + Shown(d.DevName) + "  " +
                         Shown(d.ShowName));
            }
        // Keys that were shown before but are gone now are reported as removals.
        for (const auto& [port, d] : shown)
            if (!now.count(port)) {
                if (o.json)
                    Emit(
                        Json{{"event", "removed"}, {"port", ShownPort(port)}, {"name", d.DevName}});
                else
                    Emit("- " + Shown(ShownPort(port)) + "  " + Shown(d.DevName));
            }
        // The current scan becomes the baseline for the next comparison.
        shown = std::move(now);
    }
    // Watching ends only with a stop, which counts as success.
    return kExitOk;
}

int Run(const Options& o) {
    // Stop signals are blocked before any work, so a Ctrl-C during preparation is held for the
    // StopSignal built later.
    const HeldStopSignals set = BlockStopSignals();
    Context ctx;
    if (!Prepare(o, ctx)) return kExitFailed;
    std::string port;
    // A --port that SelectPort refuses ends the command with failure.
    if (!SelectPort(o, &port)) return kExitFailed;
    // --watch replaces the one-time listing.
    if (o.watch) return Watch(o, ctx, set);
    return List(o, ctx, set);
}

void Define(CLI::App& sub, Options& o) {
    // Limits listing to a single port; List then drops the pass-through interface from what it
    // asks.
    sub.add_option("--port", o.port,
                   std::string("only this port, COM<n> or ") + platform::PortMap::PortPathName());
    sub.add_flag("--watch", o.watch, "keep reporting arrivals and removals (Ctrl-C ends)");
}

}  // namespace

Command PortsCommand() {
    return {"ports", "list the USB serial ports and identify each handheld",
            "Lists the USB serial ports and identifies the handheld on each; --watch keeps\n"
            "reporting arrivals and removals until Ctrl-C.",
            Define, Run};
}

}  // namespace kestrix::cli
