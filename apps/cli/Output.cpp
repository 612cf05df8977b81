/*
 * Sends all of the CLI's output through one mutex, with results on stdout and diagnostics on
 * stderr, and shapes it as text or JSON according to a flag that is set once. ProgressBar and
 * LiveRows each hold their own lock while they build a line, then pass it to Put or PutDiagnostic,
 * so one write is never split by another thread. At construction each of them picks one of three
 * modes: JSON events, redrawing in place on an ANSI terminal, or plain lines for a pipe or a log.
 */
#include "Output.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/platform/EscapedText.h"
#include "core/platform/FileSystem.h"

namespace kestrix::cli {

namespace {
// Guards writes to both stdout and stderr, so the flush order between them holds.
std::mutex g_out;
bool g_json = false;

void Put(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_out);
    std::fputs(text.c_str(), stdout);
    // Flushed at once so that a later diagnostic on stderr cannot overtake text still buffered
    // here.
    std::fflush(stdout);
}

// Diagnostics go to stderr; what stdout holds is written out first, so that on a terminal a
// cause still stands below the verdict it explains.
void PutDiagnostic(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_out);
    std::fflush(stdout);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}
}  // namespace

void SetJsonOutput(bool json) {
    g_json = json;
}
bool JsonOutput() {
    return g_json;
}

void Emit(const std::string& line) {
    Put(line + "\n");
}

std::string Shown(const std::string& text) {
    return platform::EscapeControlBytes(text);
}

void Error(const std::string& text, const std::string& cause) {
    if (g_json) {
        // The "cause" key appears only when there is a cause.
        Json event{{"event", "error"}, {"text", text}};
        if (!cause.empty()) event["cause"] = cause;
        Emit(event);
        return;
    }
    // Errors name files, list entries and handhelds' answers.
    std::string out = "kestrix-cli: " + Shown(text) + "\n";
    if (!cause.empty()) out += "  " + Shown(cause) + "\n";
    PutDiagnostic(out);
}

void Cause(const std::string& cause) {
    if (cause.empty()) return;
    if (g_json) {
        Emit(Json{{"event", "cause"}, {"text", cause}});
        return;
    }
    PutDiagnostic("  " + Shown(cause) + "\n");
}

void AddCauseFields(Json& object, const RunResult& result) {
    // A run still going, or one that ended done, adds no fields.
    if (!result.Ended() || result.IsDone()) return;
    const std::string text = CauseText(result);
    if (!text.empty()) object["cause"] = text;
    const FailureCause& c = result.cause;
    if (result.stage == RunStage::Transfer) object["step"] = StepKey(result.step);
    // The block index is zero-based inside the code and shown from 1, so block 0 of 8 becomes
    // "block":1,"blocks":8. A negative index, or zero blocks, leaves both fields out.
    if (c.block >= 0 && c.blocks > 0) {
        object["block"] = c.block + 1;
        object["blocks"] = c.blocks;
    }
    if (c.answer.fault != LinkFault::None) object["answer"] = AnswerKey(c.answer.fault);
    // The status byte is added only for a refusal that carried one (status 0 or more).
    if (c.answer.fault == LinkFault::Refused && c.answer.status >= 0)
        object["statusByte"] = c.answer.status;
    if (!c.reported.empty()) object["reported"] = c.reported;
}

// An indent of -1 makes the dump compact, so one object is always one line.
void Emit(const Json& object) {
    // Texts from devices and files are not always valid UTF-8; they must not end the program.
    Emit(object.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Not a pipe, and not a terminal that says it is dumb (an editor's shell buffer, say).
bool AnsiTerminal() {
    const char* term = std::getenv("TERM");
    // An unset or empty TERM counts as no ANSI terminal, just as "dumb" does.
    return platform::StandardOutputIsTerminal() && term && *term &&
           std::string_view(term) != "dumb";
}

namespace {
int64_t NowMs() {
    // The steady clock keeps rates and redraw intervals correct when the wall clock is changed.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

ProgressBar::ProgressBar(bool json)
    : json_(json),
      tty_(AnsiTerminal()),
      colour_(!std::getenv("NO_COLOR") || !*std::getenv("NO_COLOR")) {}

void ProgressBar::SetBytes(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(m_);
    bytes_ = bytes;
}

void ProgressBar::Retry(const RetryNote& note) {
    std::lock_guard<std::mutex> lock(m_);
    // The retry text stays in place until the next Status or Step clears it.
    retry_ = RetryText(note);
    if (json_) {
        Json event{{"event", "retry"}, {"text", retry_}, {"step", StepKey(note.step)}};
        if (note.block >= 0) {
            event["block"] = note.block + 1;
            event["blocks"] = note.blocks;
        }
        event["attempt"] = note.attempt;
        event["attempts"] = note.attempts;
        if (note.why.fault != LinkFault::None) event["answer"] = AnswerKey(note.why.fault);
        Emit(event);
    } else if (tty_) {
        // Forced, so the retry shows at once even within the 100 ms throttle.
        Draw(true);
    } else {
        Emit("  " + retry_);
    }
}

void ProgressBar::Status(const std::string& text, bool verdict) {
    std::lock_guard<std::mutex> lock(m_);
    status_ = text;
    // A new status replaces any retry note shown beside the old one.
    retry_.clear();
    verdict_ = verdict;
    if (json_)
        Emit(Json{{"event", "status"}, {"text", text}, {"verdict", verdict}});
    else if (tty_)
        Draw(true);
    else
        Emit(text);
}

void ProgressBar::Range(uint32_t blocks) {
    std::lock_guard<std::mutex> lock(m_);
    blocks_ = blocks;
    done_ = 0;
    // Resetting to -1 makes the first JSON step emit an event. In plain mode -1/10 is 0, so the
    // first line comes at 10%.
    lastPercent_ = -1;
    startMs_ = NowMs();
    if (json_)
        Emit(Json{{"event", "progress"}, {"done", 0}, {"blocks", blocks}});
    else if (tty_)
        Draw(true);
}

void ProgressBar::Step() {
    std::lock_guard<std::mutex> lock(m_);
    ++done_;
    retry_.clear();
    // With no blocks known, the work counts as complete.
    const int percent = blocks_ ? static_cast<int>(100ull * done_ / blocks_) : 100;
    if (json_) {
        // One line per percent at most: a 1 MiB image has 8000 blocks.
        if (percent != lastPercent_ || done_ == blocks_)
            Emit(Json{{"event", "progress"}, {"done", done_}, {"blocks", blocks_}});
        lastPercent_ = percent;
    } else if (tty_) {
        Draw(done_ == blocks_);
    } else if (percent >= 10 && percent / 10 > lastPercent_ / 10) {
        // A log or a pipe gets a line per tenth of the work, not a redrawn bar.
        Emit("  " + std::to_string(percent / 10 * 10) + "%" + RateAndTimeLeft());
        lastPercent_ = percent;
    }
}

void ProgressBar::Finish() {
    std::lock_guard<std::mutex> lock(m_);
    // Only the terminal bar needs the newline: its redraws start with \r and never end the line.
    if (tty_ && !json_) Put("\n");
}

std::string ProgressBar::RateAndTimeLeft() const {
    const int64_t elapsed = NowMs() - startMs_;
    // Nothing is shown under 200 ms of progress, or while the sizes are unknown, since early
    // figures would swing wildly.
    if (!bytes_ || !blocks_ || !done_ || elapsed < 200) return {};
    // The bytes sent are estimated from the share of blocks done. For example, 1 MiB with 4000 of
    // 8000 blocks done in 10 s gives 524288 bytes / 10 s = 51.2 KiB/s, and 10 s left, shown "0:10
    // left".
    const double rate =
        static_cast<double>(bytes_) * done_ / blocks_ * 1000.0 / static_cast<double>(elapsed);
    const int64_t left =
        static_cast<int64_t>(elapsed * static_cast<double>(blocks_ - done_) / done_ / 1000.0 + 0.5);
    char text[64];
    std::snprintf(text, sizeof text, "  %.1f KiB/s  %d:%02d left", rate / 1024.0,
                  static_cast<int>(left / 60), static_cast<int>(left % 60));
    return text;
}

void ProgressBar::Draw(bool force) {
    // A terminal redrawn for every block of a fast link only burns time.
    const int64_t now = NowMs();
    // An unforced redraw waits at least 100 ms after the last one.
    if (!force && now - drawnMs_ < 100) return;
    drawnMs_ = now;
    constexpr int kWidth = 32;
    // For example, 2000 of 8000 blocks fills 32*2000/8000 = 8 of the 32 cells.
    int filled = blocks_ ? static_cast<int>(static_cast<uint64_t>(kWidth) * done_ / blocks_) : 0;
    int percent = blocks_ ? static_cast<int>(100ull * done_ / blocks_) : 0;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(kWidth, '.');
    char head[64];
    // \r goes back to the line's start and \033[K clears the rest of it, so a shorter line leaves
    // nothing of the old one behind.
    std::snprintf(head, sizeof head, "\r\033[K[%s] %3d%%", bar.c_str(), percent);
    // The rate and time left disappear once every block is done.
    std::string line = head + (done_ < blocks_ ? RateAndTimeLeft() : std::string()) + "  ";
    if (colour_)
        line += std::string(verdict_ ? "\033[34m" : "\033[31m") + status_ + "\033[0m";
    else
        line += status_;
    if (!retry_.empty()) line += "  (" + retry_ + ")";
    Put(line);
}

LiveRows::LiveRows(bool json, std::vector<std::string> columns, std::vector<int> widths)
    : json_(json),
      tty_(AnsiTerminal() && !json),
      columns_(std::move(columns)),
      widths_(std::move(widths)) {}

void LiveRows::Added(size_t index, std::vector<std::string> cells) {
    std::lock_guard<std::mutex> lock(m_);
    // An index past the end is clamped, so the row is appended.
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(std::min(index, rows_.size())), cells);
    if (json_)
        Emit(Event("added", cells));
    else
        Changed(cells);
}

void LiveRows::Status(size_t index, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_);
    if (index >= rows_.size()) return;
    // The last cell is the status column; the row's other cells keep their values.
    rows_[index].back() = text;
    if (json_)
        Emit(Event("status", rows_[index]));
    else
        Changed(rows_[index]);
}

void LiveRows::Verdict(size_t index, const std::string& text, const RunResult& result) {
    std::lock_guard<std::mutex> lock(m_);
    if (index >= rows_.size()) return;
    rows_[index].back() = text;
    const std::string cause = CauseText(result);
    if (json_) {
        Json event = Event("status", rows_[index]);
        AddCauseFields(event, result);
        Emit(event);
        return;
    }
    // In plain mode the verdict line goes to stdout before its cause goes to stderr, so the cause
    // appears below it.
    if (!tty_) Emit(Line(rows_[index]));
    if (!cause.empty()) {
        PutDiagnostic("  " + Shown(rows_[index].front() + ": " + cause) + "\n");
        drawn_ = 0;  // the table starts afresh below the cause
    }
    if (tty_) Redraw();
}

void LiveRows::Removed(size_t index) {
    std::lock_guard<std::mutex> lock(m_);
    if (index >= rows_.size()) return;
    // Copied before the erase, so the event can still name the row.
    std::vector<std::string> gone = rows_[index];
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
    if (json_)
        Emit(Event("removed", gone, false));
    else if (tty_)
        Redraw();
    else
        Emit("- " + gone.front());
}

void LiveRows::Message(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_);
    if (json_) {
        Emit(Json{{"event", "message"}, {"text", text}});
        return;
    }
    // The run's message boxes say what went wrong: diagnostics.
    PutDiagnostic(">> " + Shown(text) + "\n");
    drawn_ = 0;  // the table starts afresh below the message
    if (tty_) Redraw();
}

std::vector<std::vector<std::string>> LiveRows::Rows() {
    std::lock_guard<std::mutex> lock(m_);
    // A copy is returned under the lock, so the caller can read it while workers keep changing the
    // rows.
    return rows_;
}

Json LiveRows::Event(const char* name, const std::vector<std::string>& cells,
                     bool withStatus) const {
    Json event{{"event", name}};
    // Cells beyond the named columns are dropped from the event.
    for (size_t i = 0; i < cells.size() && i < columns_.size(); ++i) {
        // With withStatus false the loop stops before the last column, which holds the status.
        if (!withStatus && i + 1 == columns_.size()) break;
        event[columns_[i]] = cells[i];
    }
    return event;
}

std::string LiveRows::Line(const std::vector<std::string>& cells) const {
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i) {
        std::string cell = Shown(cells[i]);
        if (i + 1 < cells.size())
            cell.resize(std::max<size_t>(cell.size() + 1, static_cast<size_t>(widths_[i])), ' ');
        out += cell;
    }
    return out;
}

void LiveRows::Changed(const std::vector<std::string>& cells) {
    if (tty_)
        Redraw();
    else
        Emit(Line(cells));
}

void LiveRows::Redraw() {
    std::string out;
    // \033[nF moves the cursor up n lines to the start of the table drawn last time. Each row is
    // then cleared and rewritten, and \033[J erases whatever lay below, such as the lines of rows
    // since removed.
    if (drawn_ > 0) out += "\033[" + std::to_string(drawn_) + "F";
    for (const auto& row : rows_) out += "\033[K" + Line(row) + "\n";
    out += "\033[J";
    // The count of lines drawn lets the next redraw go back exactly this far.
    drawn_ = rows_.size();
    Put(out);
}

}  // namespace kestrix::cli
