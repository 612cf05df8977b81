#pragma once

#include <string>

#include "core/workflows/TransferSequence.h"

namespace kestrix {

// How a run (a download, one batch connection, one multi-port pair) ended. The texts the
// windows show are the system's own and stay as they are; this is what a front end decides
// from, so that no decision hangs on the wording of a status line.
enum class RunOutcome {
    Running,    // no verdict yet
    Done,       // the image is in the handheld and the upgrade was ended
    Failed,     // a step failed: `stage`, `step` and `code` say which
    Cancelled,  // the run was told to stop (Cancel, Close, Ctrl-C) before its verdict
    Pulled,     // the handheld went before its verdict
};

// Where a run stopped before its transfer sequence had a say.
enum class RunStage {
    File,      // no usable image was loaded
    Connect,   // the handheld was not found, not opened, or not brought into its loader
    Transfer,  // the family's sequence ran; `step` is where it ended
};

struct RunResult {
    RunOutcome outcome = RunOutcome::Running;
    RunStage stage = RunStage::Transfer;
    TransferStep step = TransferStep::Done;
    int code = transfer_code::kDone;  // the worker result code
    // What the handheld did where the run failed, and where in the blocks it stood (a
    // cancelled run: the block the cancel came before).
    FailureCause cause;

    bool Ended() const { return outcome != RunOutcome::Running; }
    bool IsDone() const { return outcome == RunOutcome::Done; }
    bool operator==(const RunResult&) const = default;

    // A transfer that ran to `out`; `cancelled` when the run had been told to stop by then.
    static RunResult OfTransfer(const TransferOutcome& out, bool cancelled);
    // A failure before the sequence began.
    static RunResult FailedAt(RunStage stage, int code, TransferStep step = TransferStep::Done);
    static RunResult Of(RunOutcome outcome) {
        return {outcome, RunStage::Transfer, TransferStep::Done, transfer_code::kDone, {}};
    }
};

// The words every front end shares for a run's cause; each adds its own (what to do next, the
// layout). Empty where there is nothing to say (a run done, or still running).
//
// Where the run stopped and why: "block 3 of 12: no answer from the handheld", "erase: the
// handheld refused it (status 0x81)", "cancelled at block 3 of 12".
std::string CauseText(const RunResult& result);
// The step as the cause names it: "erase", "block 3 of 12", "image check", ...
std::string StepText(TransferStep step, int block = -1, uint32_t blocks = 0);
// What the handheld did: "no answer from the handheld", "the handheld refused it (status
// 0x81)", "the port went away", ...; empty for none.
std::string AnswerText(const ExchangeFault& answer);
// A retry as it happens: "no answer, trying again 2/3".
std::string RetryText(const RetryNote& note);
// A cancelled run's verdict: "cancelled at block 3 of 12", "cancelled before the erase".
std::string CancelledText(const RunResult& result);
// Whether the run stopped once the handheld's flash had been erased (and not written whole):
// it is left without working firmware until it is upgraded again.
bool LeftWithoutFirmware(const RunResult& result);
// The fault's short name for machine-read output: "silent", "refused", "garbled", "port-gone".
const char* AnswerKey(LinkFault fault);
// The step's short name for machine-read output: "erase", "blocks", ...
const char* StepKey(TransferStep step);

// A Status cell of a port run's list: the exact text, and what it means. `percent` is the
// share written while the image goes out ("Upgrading... 57%"), -1 otherwise; `result` is
// Running until the text is the row's verdict ("OK ...", "NG ...").
struct RowStatus {
    std::string text;
    int percent = -1;
    RunResult result;
    bool operator==(const RowStatus&) const = default;
};

}  // namespace kestrix
