// kestrix-cli's output: whole lines (text or one JSON object each), the progress bar of one
// upgrade and the live rows of the port runs. Every writer goes through one lock so that lines
// from the engine's workers never interleave.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/workflows/RunResult.h"

namespace kestrix::cli {

// Keys keep the order they are added in, so a line reads the way it was written.
using Json = nlohmann::ordered_json;

// Set once the command line is read: every outcome is then a JSON object on stdout.
void SetJsonOutput(bool json);
bool JsonOutput();

void Emit(const std::string& line);
// Whether stdout is a terminal that takes cursor and colour sequences.
bool AnsiTerminal();
// Text from a handheld or a file, made safe for the terminal: control bytes written \xNN.
std::string Shown(const std::string& text);
void Emit(const Json& object);
inline void Emit(const char* line) {
    Emit(std::string(line));
}

// One rule for every command: results and progress (status lines, rows, verdicts, listings,
// summaries) go to stdout; diagnostics (refusals, errors, the cause under a verdict, the runs'
// message boxes, port problems) go to stderr. With --json every line is an object on stdout.

// A failure outside a run's own verdict: "kestrix-cli: TEXT" on stderr with the cause on the
// next line, or one {"event":"error"} object with --json.
void Error(const std::string& text, const std::string& cause = {});
// Why a verdict just shown failed: an indented line on stderr (nothing when empty).
void Cause(const std::string& cause);
// The cause of a run's end as fields of a JSON result: "cause" (its words), "step", "block" and
// "blocks" (from 1), "answer" (silent, refused, garbled, port-gone) and "statusByte". Nothing
// for a run done.
void AddCauseFields(Json& object, const RunResult& result);

// The status line and progress bar of one upgrade: redrawn in place on a terminal (at most ten
// times a second, with the rate and the time left; coloured unless NO_COLOR is set), a line per
// status and per tenth of the work otherwise, progress events with --json.
class ProgressBar {
  public:
    explicit ProgressBar(bool json);
    // The bytes the blocks carry, for the rate.
    void SetBytes(uint64_t bytes);
    void Status(const std::string& text, bool verdict);
    void Range(uint32_t blocks);
    void Step();
    // An exchange tried again: shown beside the status until the next change.
    void Retry(const RetryNote& note);
    // Ends the bar's line.
    void Finish();

  private:
    void Draw(bool force);
    std::string RateAndTimeLeft() const;
    std::mutex m_;
    bool json_;
    bool tty_;
    bool colour_;
    std::string status_;
    std::string retry_;
    bool verdict_ = true;
    uint32_t blocks_ = 0, done_ = 0;
    uint64_t bytes_ = 0;
    int lastPercent_ = -1;
    int64_t startMs_ = 0, drawnMs_ = -1000;
};

// The rows of a batch or multi-port run: redrawn in place on a terminal, one line per change
// otherwise, JSON events with --json. The last column is the row's status.
class LiveRows {
  public:
    LiveRows(bool json, std::vector<std::string> columns, std::vector<int> widths);
    void Added(size_t index, std::vector<std::string> cells);
    void Status(size_t index, const std::string& text);
    // A row's verdict; a failed one's cause goes beside it (stderr, or the JSON event's fields).
    void Verdict(size_t index, const std::string& text, const RunResult& result);
    void Removed(size_t index);
    // A message box of the run.
    void Message(const std::string& text);
    std::vector<std::vector<std::string>> Rows();

  private:
    Json Event(const char* name, const std::vector<std::string>& cells,
               bool withStatus = true) const;
    std::string Line(const std::vector<std::string>& cells) const;
    void Changed(const std::vector<std::string>& cells);
    void Redraw();

    std::mutex m_;
    bool json_;
    bool tty_;
    std::vector<std::string> columns_;
    std::vector<int> widths_;
    std::vector<std::vector<std::string>> rows_;
    size_t drawn_ = 0;
};

}  // namespace kestrix::cli
