// kestrix-cli doctor: what stands between this PC and a working upgrade, with what to fix.

#include "core/doctor/Doctor.h"

#include <CLI/CLI.hpp>

#include "../Output.h"
#include "Commands.h"
#include "core/history/HistoryDoctor.h"

namespace kestrix::cli {

namespace {

// Runs the system checks on the catalogue, port-map and sysfs paths taken from the options, then
// appends the history check last. Only problems affect the exit status: warnings are counted and
// reported but still give kExitOk.
int Run(const Options& o) {
    doctor::Inputs in;
    in.catalogue = o.catalogue;
    in.portMap = o.portMap;
    in.sysfs = o.sysfs;
    auto checks = doctor::RunChecks(in);
    checks.push_back(history::CheckHistory());
    int problems = 0, warnings = 0;
    for (const auto& c : checks) {
        // Each comparison adds 1 when it holds and 0 otherwise, so each check counts toward at
        // most one of the two totals.
        problems += c.verdict == doctor::Verdict::Problem;
        warnings += c.verdict == doctor::Verdict::Warning;
    }
    if (!o.json) {
        for (const auto& line : doctor::TextReport(checks)) Emit(line);
        return problems == 0 ? kExitOk : kExitFailed;
    }
    // In JSON mode each check becomes one "check" event in the order it was run, followed by a
    // single "result" event with the totals.
    for (const auto& c : checks)
        Emit(Json{{"event", "check"},
                  {"id", c.id},
                  {"title", c.title},
                  {"verdict", doctor::VerdictName(c.verdict)},
                  {"detail", c.detail},
                  {"fix", c.fix}});
    Emit(Json{{"event", "result"},
              {"ok", problems == 0},
              {"problems", problems},
              {"warnings", warnings}});
    return problems == 0 ? kExitOk : kExitFailed;
}

void Define(CLI::App&, Options&) {}

}  // namespace

Command DoctorCommand() {
    return {"doctor", "check this PC and say what to fix",
            "Checks this PC: " + doctor::SystemChecksText() +
                ",\nthe port-map folder, the catalogue, the pass-through library and each port "
                "present,\nand says what to fix. Exit status 0 when nothing needs fixing "
                "(warnings allowed).",
            Define, Run};
}

}  // namespace kestrix::cli
