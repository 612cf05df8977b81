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

    bool Ended() const { return outcome != RunOutcome::Running; }
    bool IsDone() const { return outcome == RunOutcome::Done; }
    bool operator==(const RunResult&) const = default;

    // A transfer that ran to `out`; `cancelled` when the run had been told to stop by then.
    static RunResult OfTransfer(const TransferOutcome& out, bool cancelled);
    // A failure before the sequence began.
    static RunResult FailedAt(RunStage stage, int code, TransferStep step = TransferStep::Done);
    static RunResult Of(RunOutcome outcome) {
        return {outcome, RunStage::Transfer, TransferStep::Done, transfer_code::kDone};
    }
};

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
