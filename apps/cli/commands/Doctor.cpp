// kestrix-cli doctor: what stands between this PC and a working upgrade, with what to fix.

#include "core/doctor/Doctor.h"

#include <CLI/CLI.hpp>
#include <cstdio>

#include "../Output.h"
#include "Commands.h"
#include "core/history/HistoryDoctor.h"

namespace kestrix::cli {

namespace {

constexpr size_t kIndent = 32;
constexpr size_t kWidth = 100;

// `text` in lines of at most kWidth columns, the first after `head`, the others indented under it.
void EmitWrapped(std::string head, const std::string& text) {
    std::string line = std::move(head);
    auto flush = [&line] {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        Emit(line);
    };
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        if (line.size() > kIndent && line.size() + word.size() > kWidth) {
            flush();
            line = std::string(kIndent + 2, ' ');
        }
        line += word + ' ';
        start = end + 1;
    }
    flush();
}

int Run(const Options& o) {
    doctor::Inputs in;
    in.catalogue = o.catalogue;
    in.portMap = o.portMap;
    in.sysfs = o.sysfs;
    auto checks = doctor::RunChecks(in);
    checks.push_back(history::CheckHistory());
    int problems = 0, warnings = 0;
    if (!o.json) {
        char line[128];
        std::snprintf(line, sizeof line, "%-22s %-8s %s", "CHECK", "STATE", "FOUND");
        Emit(line);
    }
    for (const auto& c : checks) {
        problems += c.verdict == doctor::Verdict::Problem;
        warnings += c.verdict == doctor::Verdict::Warning;
        if (o.json) {
            Emit(Json{{"event", "check"},
                      {"id", c.id},
                      {"title", c.title},
                      {"verdict", doctor::VerdictName(c.verdict)},
                      {"detail", c.detail},
                      {"fix", c.fix}});
            continue;
        }
        char head[64];
        std::snprintf(head, sizeof head, "%-22s %-8s ", c.title.c_str(),
                      doctor::VerdictName(c.verdict));
        EmitWrapped(head, c.detail);
        if (!c.fix.empty()) EmitWrapped(std::string(kIndent, ' ') + "fix: ", c.fix);
    }
    if (o.json)
        Emit(Json{{"event", "result"},
                  {"ok", problems == 0},
                  {"problems", problems},
                  {"warnings", warnings}});
    else
        Emit(problems == 0 && warnings == 0 ? "Everything is ready for upgrades."
             : problems == 0
                 ? std::to_string(warnings) + " warning(s); upgrades can run."
                 : std::to_string(problems) + " problem(s) to fix before upgrades can run.");
    return problems == 0 ? kExitOk : kExitFailed;
}

void Define(CLI::App&, Options&) {}

}  // namespace

Command DoctorCommand() {
    return {"doctor", "check this PC and say what to fix",
            "Checks this PC: serial port access (the dialout group), the udev rule, ModemManager,\n"
            "the port-map folder, the catalogue, the pass-through library and each port present,\n"
            "and says what to fix. Exit status 0 when nothing needs fixing (warnings allowed).",
            Define, Run};
}

}  // namespace kestrix::cli
