// kestrix-cli ports: the USB serial ports and the handheld on each; --watch reports arrivals
// and removals until Ctrl-C.

#include <poll.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <map>

#include "../Output.h"
#include "Commands.h"

namespace kestrix::cli {

namespace {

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
        std::snprintf(line, sizeof line, "%-9s %-5s %-20s %-10s %s", "PORT", "GROUP", "DEVICE NODE",
                      "REPORTED", "PRODUCT");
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
        const bool known = it != identified.end();
        auto problem = platform::PortProblemLog::For(node);
        std::string reported = known ? it->second.DevName : "";
        std::string show = known ? it->second.ShowName : "";
        if (o.json) {
            Json port{{"event", "port"}, {"port", name}, {"group", group}, {"node", node},
                      {"identified", known}, {"name", reported}, {"showName", show}};
            if (problem) port["problem"] = problem->sentence;
            Emit(port);
        } else {
            char line[512];
            std::snprintf(line, sizeof line, "%-9s %-5s %-20s %-10s %s", name.c_str(), group.c_str(),
                          node.c_str(), known ? reported.c_str() : problem ? "(not opened)" : "(no answer)", show.c_str());
            Emit(line);
        }
    }
}

int Watch(const Options& o, Context& ctx, sigset_t set) {
    QuietScans reporter;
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
                if (o.json)
                    Emit(Json{{"event", "arrived"}, {"port", port}, {"name", d.DevName},
                              {"showName", d.ShowName}});
                else
                    Emit("+ " + port + "  " + d.DevName + "  " + d.ShowName);
            }
        for (const auto& [port, d] : shown)
            if (!now.count(port)) {
                if (o.json)
                    Emit(Json{{"event", "removed"}, {"port", port}, {"name", d.DevName}});
                else
                    Emit("- " + port + "  " + d.DevName);
            }
        shown = std::move(now);
    }
    return kExitOk;
}

int Run(const Options& o) {
    sigset_t set = BlockStopSignals();
    Context ctx;
    if (!Prepare(o, ctx)) return kExitFailed;
    if (o.watch) return Watch(o, ctx, set);
    QuietScans scans;
    PortWatch watch(*ctx.catalogue, scans, ctx.trace.get());
    watch.Scan();
    PrintPorts(o, watch.Get());
    return kExitOk;
}

void Define(CLI::App& sub, Options& o) {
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
