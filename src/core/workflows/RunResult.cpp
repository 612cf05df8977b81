#include "core/workflows/RunResult.h"

namespace kestrix {

RunResult RunResult::OfTransfer(const TransferOutcome& out, bool cancelled) {
    RunResult r;
    r.stage = RunStage::Transfer;
    r.step = out.step;
    r.code = out.code;
    if (out.ok())
        r.outcome = RunOutcome::Done;
    else if (cancelled || out.step == TransferStep::Cancelled)
        r.outcome = RunOutcome::Cancelled;
    else
        r.outcome = RunOutcome::Failed;
    return r;
}

RunResult RunResult::FailedAt(RunStage stage, int code, TransferStep step) {
    return {RunOutcome::Failed, stage, step, code};
}

}  // namespace kestrix
