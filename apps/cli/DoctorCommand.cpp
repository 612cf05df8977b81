/*
 * Runs the doctor checks on the catalogue, port-map and sysfs paths taken from the options, then
 * reports every check through the caller's emit function. Each check becomes one JSON object a
 * line, or a table row whose detail and fix are word-wrapped under the STATE column. Problems and
 * warnings are counted as the checks go by, and a closing line sums them up. The exit status
 * depends only on the problems.
 */
#include "DoctorCommand.h"

#include <cstdio>

#include "core/doctor/Doctor.h"

namespace kestrix::cli {

namespace {

constexpr size_t kIndent = 32;
constexpr size_t kWidth = 100;

// `text` in lines of at most kWidth columns, the first after `head`, the others indented under it.
void EmitWrapped(const DoctorOptions& o, std::string head, const std::string& text) {
    std::string line = std::move(head);
    auto flush = [&o, &line] {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        o.emit(line);
    };
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        // A break is taken only when the line already holds more than the indent. The table head
        // ("%-22s %-8s ") is at least 32 columns, so its first word always stays beside it. A word
        // wider than the whole line is never split.
        if (line.size() > kIndent && line.size() + word.size() > kWidth) {
            flush();
            // Continuation lines start at column 34, two columns past the indent.
            line = std::string(kIndent + 2, ' ');
        }
        line += word + ' ';
        // Two spaces in a row give an empty word, which adds one extra space.
        start = end + 1;
    }
    flush();
}

}  // namespace

int Doctor(const DoctorOptions& o) {
    doctor::Inputs in;
    in.catalogue = o.catalogue;
    in.portMap = o.portMap;
    in.sysfs = o.sysfs;
    const auto checks = doctor::RunChecks(in);
    int problems = 0, warnings = 0;
    if (!o.json) {
        char line[128];
        // The column widths match the head built for each row below, so the titles line up under
        // CHECK and STATE.
        std::snprintf(line, sizeof line, "%-22s %-8s %s", "CHECK", "STATE", "FOUND");
        o.emit(line);
    }
    for (const auto& c : checks) {
        // Each comparison adds 1 when true and 0 otherwise.
        problems += c.verdict == doctor::Verdict::Problem;
        warnings += c.verdict == doctor::Verdict::Warning;
        if (o.json) {
            o.emit("{\"event\":\"check\",\"id\":" + o.jsonString(c.id) + ",\"title\":" + o.jsonString(c.title) +
                   ",\"verdict\":" + o.jsonString(doctor::VerdictName(c.verdict)) + ",\"detail\":" +
                   o.jsonString(c.detail) + ",\"fix\":" + o.jsonString(c.fix) + "}");
            continue;
        }
        char head[64];
        // A title longer than 22 characters pushes its row right, and a head over 63 characters is
        // cut short by the buffer.
        std::snprintf(head, sizeof head, "%-22s %-8s ", c.title.c_str(), doctor::VerdictName(c.verdict));
        EmitWrapped(o, head, c.detail);
        if (!c.fix.empty()) EmitWrapped(o, std::string(kIndent, ' ') + "fix: ", c.fix);
    }
    if (o.json) {
        o.emit(std::string("{\"event\":\"result\",\"ok\":") + (problems == 0 ? "true" : "false") +
               ",\"problems\":" + std::to_string(problems) + ",\"warnings\":" + std::to_string(warnings) + "}");
    } else {
        o.emit(problems == 0 && warnings == 0 ? "Everything is ready for upgrades."
               : problems == 0 ? std::to_string(warnings) + " warning(s); upgrades can run."
                               : std::to_string(problems) + " problem(s) to fix before upgrades can run.");
    }
    // Warnings alone still give 0.
    return problems == 0 ? 0 : 1;
}

}  // namespace kestrix::cli
