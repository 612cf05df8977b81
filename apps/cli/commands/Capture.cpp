// kestrix-cli capture: a capture (--capture) read back, frame by frame or port by port.

#include <CLI/CLI.hpp>
#include <cstdio>

#include "../Output.h"
#include "Commands.h"
#include "core/capture/CaptureDecoder.h"

namespace kestrix::cli {

namespace {

using capture::DecodedRow;

// Gives the name each row kind carries in the JSON "kind" field; the "?" fallback is reached only
// by a value outside the three named kinds.
const char* KindName(DecodedRow::Kind kind) {
    switch (kind) {
        case DecodedRow::Kind::Event:
            return "event";
        case DecodedRow::Kind::HostFrame:
            return "frame";
        case DecodedRow::Kind::Reply:
            return "reply";
    }
    return "?";
}

// Turns microseconds into seconds with three decimals, so 1234567 becomes "1.235".
std::string Seconds(uint64_t micros) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(micros) / 1e6);
    return text;
}

// One row as a line of the table: time, port, direction, frame and try, step, what it is.
std::string RowLine(const DecodedRow& r) {
    char head[96];
    // Host frames point out ("->"), replies point in ("<-"), and events, which are neither, get
    // "--".
    const char* arrow = r.kind == DecodedRow::Kind::HostFrame ? "->"
                        : r.kind == DecodedRow::Kind::Reply   ? "<-"
                                                              : "--";
    // A frame number of 0 leaves the column blank. Frame 12 shows as "#12", and its second host
    // try as "#12 try 2"; a first try shows no try count.
    std::string frame = r.frame ? "#" + std::to_string(r.frame) : "";
    if (r.kind == DecodedRow::Kind::HostFrame && r.attempt > 1)
        frame += " try " + std::to_string(r.attempt);
    // The time, port, frame and step are padded to fixed widths so the rows line up. The name and
    // everything after it are appended unpadded.
    std::snprintf(head, sizeof head, "%10s  %-8s %s %-10s %-14s", Seconds(r.micros).c_str(),
                  r.port.c_str(), arrow, frame.c_str(), r.step.c_str());
    std::string line = head + r.name;
    // Only frames and replies have a byte length; events do not.
    if (r.kind != DecodedRow::Kind::Event) line += " (" + std::to_string(r.length) + " bytes)";
    if (!r.detail.empty()) line += ": " + r.detail;
    if (!r.text.empty()) line += " \"" + r.text + "\"";
    // A negative replyMs means no reply time was measured, so nothing is added.
    if (r.replyMs >= 0) line += ", reply after " + std::to_string(r.replyMs) + " ms";
    // Each error is appended with the "!!" mark that the capture help text describes.
    for (const std::string& e : r.errors) line += "  !! " + e;
    return Shown(line);
}

// Builds the same row as RowLine as one JSON object. Optional keys are left out when they are
// empty, zero or negative. "errors" is always present, even when empty, and "attempt" is present
// for every host frame, including a first try.
Json RowJson(const DecodedRow& r) {
    Json j{{"t_us", r.micros}, {"port", r.port}, {"kind", KindName(r.kind)}, {"family", r.family}};
    if (r.frame) j["frame"] = r.frame;
    if (r.kind != DecodedRow::Kind::Event) j["length"] = r.length;
    if (r.command >= 0) j["command"] = r.command;
    j["name"] = r.name;
    if (!r.detail.empty()) j["detail"] = r.detail;
    if (!r.text.empty()) j["text"] = r.text;
    if (!r.step.empty()) j["step"] = r.step;
    if (r.kind == DecodedRow::Kind::HostFrame) j["attempt"] = r.attempt;
    if (r.replyMs >= 0) j["reply_ms"] = r.replyMs;
    if (r.unknown) j["unknown"] = true;
    if (r.probe) j["probe"] = true;
    j["errors"] = r.errors;
    return j;
}

std::optional<capture::CaptureFile> ReadCapture(const Options& o) {
    std::string error;
    auto file = capture::CaptureFile::Read(o.file, &error);
    // The error is reported here, so both callers only test the optional and return kExitFailed.
    if (!file) Error("cannot read the capture " + Shown(o.file), error);
    return file;
}

int Show(const Options& o) {
    auto file = ReadCapture(o);
    if (!file) return kExitFailed;
    const capture::Header& h = file->header;
    if (o.json) {
        // The header as the capture writes it.
        Emit(Json::parse(capture::HeaderLine(h)));
    } else {
        // An empty product name is shown as "-".
        Emit(Shown("Kestrix " + h.kestrixVersion + ", catalogue " + h.catalogueVersion +
                   ", product " + (h.product.empty() ? "-" : h.product) + ", command " +
                   h.command));
        // The file line appears only when the capture names a file. "(image blocks elided)" marks
        // a capture that did not keep the image data.
        if (!h.fileName.empty())
            Emit(Shown("file " + h.fileName + ", " + std::to_string(h.fileSize) +
                       " bytes, SHA-256 " + h.fileSha256 +
                       (h.imagesKept ? "" : " (image blocks elided)")));
    }
    // Decode receives o.port, so the filtering by port happens inside the decoder.
    for (const DecodedRow& r : capture::Decode(*file, o.port)) {
        if (o.json)
            Emit(RowJson(r));
        else
            Emit(RowLine(r));
    }
    return kExitOk;
}

int Summary(const Options& o) {
    auto file = ReadCapture(o);
    if (!file) return kExitFailed;
    // Summarize covers every port in the capture; a non-empty o.port is applied afterwards by
    // skipping the other ports.
    for (const capture::PortSummary& s : capture::Summarize(*file)) {
        if (!o.port.empty() && s.port != o.port) continue;
        if (o.json) {
            Emit(Json{{"port", s.port},
                      {"family", s.family},
                      {"frames", s.frames},
                      {"errors", s.errors},
                      {"outcome", s.outcome},
                      {"stopped_at", s.stoppedAt}});
        } else {
            char line[96];
            // "marked" is the count of errors found on that port; the stop point is appended after
            // the fixed-width part.
            std::snprintf(line, sizeof line, "%-9s %-11s %-10s %5zu frames, %zu marked, ",
                          s.port.c_str(), s.family.c_str(), s.outcome.c_str(), s.frames, s.errors);
            Emit(Shown(line + s.stoppedAt));
        }
    }
    return kExitOk;
}

int Run(const Options& o) {
    // Any action other than "summary" shows the frames. Each subcommand's callback sets the action
    // before Run is called.
    return o.captureAction == "summary" ? Summary(o) : Show(o);
}

void Define(CLI::App& sub, Options& o) {
    // Exactly one of show or summary must follow "capture".
    sub.require_subcommand(1);
    CLI::App* show = sub.add_subcommand(
        "show", "every frame decoded: commands, addresses, lengths, statuses, time to the reply");
    show->add_option("FILE", o.file, "the capture")->required();
    show->add_option("--port", o.port, "only this port's frames (COM<n>, 44543630)");
    // The callbacks store the name of the subcommand that was given in captureAction; Run
    // dispatches on that value.
    show->callback([&o] { o.captureAction = "show"; });
    CLI::App* summary =
        sub.add_subcommand("summary", "one line per port: its outcome and where it stopped");
    summary->add_option("FILE", o.file, "the capture")->required();
    summary->callback([&o] { o.captureAction = "summary"; });
}

}  // namespace

Command CaptureCommand() {
    return {"capture", "read back a capture made with --capture",
            "capture show FILE [--port PORT] [--json]: every frame of the capture decoded in its\n"
            "loader family's terms, with the time to its reply and what is wrong marked '!!' (a\n"
            "reply of the wrong length, a status the step does not expect, a silence that ran\n"
            "into the time-out); the name questions of the families the handheld does not\n"
            "answer in are shown as probes. capture summary FILE: one line per port, its\n"
            "outcome and where it stopped.",
            Define, Run};
}

}  // namespace kestrix::cli
