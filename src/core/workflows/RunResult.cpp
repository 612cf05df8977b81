/*
 * Builds run verdicts and turns them into the shared wording and the short machine keys.
 * OfTransfer maps a sequence's TransferOutcome onto a verdict, and FailedAt covers stops before
 * the sequence ran. StepText and AnswerText name the step and the handheld's answer. RetryText,
 * CancelledText and CauseText build their sentences from those two. CauseText hands cancelled runs
 * to CancelledText, and LeftWithoutFirmware reads the same cause fields to judge the flash.
 */
#include "core/workflows/RunResult.h"

#include <cstdio>

namespace kestrix {

RunResult RunResult::OfTransfer(const TransferOutcome& out, bool cancelled) {
    RunResult r;
    r.stage = RunStage::Transfer;
    r.step = out.step;
    r.code = out.code;
    r.cause = out.cause;
    // A finished sequence counts as Done even when the cancel flag was set by then; only an
    // unfinished one is read as Cancelled or Failed.
    if (out.ok())
        r.outcome = RunOutcome::Done;
    else if (cancelled || out.step == TransferStep::Cancelled)
        r.outcome = RunOutcome::Cancelled;
    else
        r.outcome = RunOutcome::Failed;
    return r;
}

RunResult RunResult::FailedAt(RunStage stage, int code, TransferStep step) {
    // Fields go in declaration order (outcome, stage, step, code, cause), and the cause stays
    // default-built.
    return {RunOutcome::Failed, stage, step, code, {}};
}

namespace {

std::string Hex(int byte) {
    char text[8];
    // Masking keeps the low byte, so -1 prints as "0xFF" and the text fits the buffer: four
    // characters plus the terminator.
    std::snprintf(text, sizeof text, "0x%02X", byte & 0xFF);
    return text;
}

std::string BlockText(int block, uint32_t blocks) {
    // Blocks are zero-based inside the code and one-based in the text: block 2 of 12 reads "block
    // 3 of 12".
    return "block " + std::to_string(block + 1) + " of " + std::to_string(blocks);
}

}  // namespace

const char* StepKey(TransferStep step) {
    switch (step) {
        case TransferStep::Identify:
            return "identify";
        case TransferStep::Enter:
            return "upgrade-mode";
        case TransferStep::TimeStamp:
            return "time-stamp";
        case TransferStep::RegionTable:
            return "region-table";
        case TransferStep::Erase:
            return "erase";
        case TransferStep::Blocks:
            return "blocks";
        case TransferStep::Check:
            return "check";
        case TransferStep::End:
            return "end";
        case TransferStep::Restart:
            return "restart";
        case TransferStep::Cancelled:
            return "cancelled";
        case TransferStep::Done:
            return "done";
    }
    // Reached only by a value outside the listed enumerators.
    return "";
}

const char* AnswerKey(LinkFault fault) {
    switch (fault) {
        case LinkFault::None:
            return "";
        case LinkFault::Silent:
            return "silent";
        case LinkFault::Refused:
            return "refused";
        case LinkFault::Garbled:
            return "garbled";
        case LinkFault::PortGone:
            return "port-gone";
    }
    return "";
}

std::string StepText(TransferStep step, int block, uint32_t blocks) {
    switch (step) {
        case TransferStep::Identify:
            return "identification";
        case TransferStep::Enter:
            return "entering upgrade mode";
        case TransferStep::TimeStamp:
            return "time stamp";
        case TransferStep::RegionTable:
            return "region table";
        case TransferStep::Erase:
            return "erase";
        case TransferStep::Blocks:
            // The number appears only when both are known: block -1 or blocks 0 gives "writing".
            return block >= 0 && blocks > 0 ? BlockText(block, blocks) : "writing";
        case TransferStep::Check:
            return "image check";
        case TransferStep::End:
            return "end of the upgrade";
        case TransferStep::Restart:
            return "restart into the loader";
        case TransferStep::Cancelled:
        // These two have no step name; the empty result makes RetryText and CauseText drop the
        // "step: " prefix.
        case TransferStep::Done:
            break;
    }
    return {};
}

std::string AnswerText(const ExchangeFault& answer) {
    switch (answer.fault) {
        case LinkFault::None:
            return {};
        case LinkFault::Silent:
            return "no answer from the handheld";
        case LinkFault::Refused:
            return "the handheld refused it (status " + Hex(answer.status) + ")";
        case LinkFault::Garbled:
            return "the handheld's answer was not understood";
        case LinkFault::PortGone:
            return "the port went away (unplugged or lost)";
    }
    return {};
}

std::string RetryText(const RetryNote& note) {
    std::string why;
    // A note with no fault recorded is worded as silence.
    switch (note.why.fault) {
        case LinkFault::Refused:
            why = "refused (status " + Hex(note.why.status) + ")";
            break;
        case LinkFault::Garbled:
            why = "answer not understood";
            break;
        case LinkFault::PortGone:
            why = "port gone";
            break;
        case LinkFault::None:
        case LinkFault::Silent:
            why = "no answer";
            break;
    }
    // For example, a Refused note with status 0x81, attempt 2 of 3, at block index 2 of 12 gives
    // "block 3 of 12: refused (status 0x81), trying again 2/3".
    std::string text = why + ", trying again " + std::to_string(note.attempt) + "/" +
                       std::to_string(note.attempts);
    const std::string step = StepText(note.step, note.block, note.blocks);
    return step.empty() ? text : step + ": " + text;
}

std::string CancelledText(const RunResult& result) {
    const FailureCause& c = result.cause;
    // With the block known, an index at or past the count means every block went out: index 12 of
    // 12 gives the "after the last block" text, and index 2 gives "cancelled at block 3 of 12".
    if (c.blocks > 0 && c.block >= 0) {
        if (static_cast<uint32_t>(c.block) >= c.blocks)
            return "cancelled after the last block, before the end of the upgrade";
        return "cancelled at " + BlockText(c.block, c.blocks);
    }
    // Without a block position the step decides; Check, End and Restart reuse StepText, as in
    // "cancelled at the image check".
    switch (result.step) {
        case TransferStep::Erase:
            return "cancelled during the erase";
        case TransferStep::Check:
        case TransferStep::End:
        case TransferStep::Restart:
            return "cancelled at the " + StepText(result.step);
        default:
            return "cancelled before the erase";
    }
}

bool LeftWithoutFirmware(const RunResult& result) {
    // File and Connect stops never reached the erase, so only an ended, undone Transfer-stage run
    // can qualify.
    if (result.IsDone() || !result.Ended() || result.stage != RunStage::Transfer) return false;
    // A known block position means writing had begun, and so the erase had been done.
    if (result.cause.blocks > 0 && result.cause.block >= 0) return true;
    switch (result.step) {
        case TransferStep::Erase:
        case TransferStep::Blocks:
        case TransferStep::Check:
            return true;
        default:
            return false;
    }
}

std::string CauseText(const RunResult& result) {
    // Empty while running or once done.
    if (!result.Ended() || result.IsDone()) return {};
    if (result.outcome == RunOutcome::Cancelled) return CancelledText(result);
    const FailureCause& c = result.cause;
    std::string answer = AnswerText(c.answer);
    // A pulled handheld is described as a lost port, whatever answer had been recorded.
    if (result.outcome == RunOutcome::Pulled) answer = AnswerText({LinkFault::PortGone, -1});
    if (result.stage == RunStage::File) return "the update file was refused";
    if (result.stage == RunStage::Connect) {
        // At the Connect stage the step and the code pick the sentence; the loader case appends
        // the answer only when there is one.
        if (result.step == TransferStep::Identify) return "another handheld answered";
        if (result.code == transfer_code::kPortNotOpened)
            return "no handheld answered, or its port would not open";
        return "the handheld did not come up in its loader" +
               (answer.empty() ? std::string() : ": " + answer);
    }
    // A wrong identity is named by what the handheld reported, when it reported anything.
    if (result.step == TransferStep::Identify && !c.reported.empty())
        return "identification: the handheld reports " + c.reported;
    // A run that checks after a failed block names the block first.
    const bool blockFailed =
        c.block >= 0 && c.blocks > 0 && static_cast<uint32_t>(c.block) < c.blocks;
    // For example, block index 2 of 12 with step Check and a Refused 0x81 answer gives "block 3 of
    // 12: the handheld refused it (status 0x81); the image check then failed".
    const std::string where =
        blockFailed ? BlockText(c.block, c.blocks) : StepText(result.step, c.block, c.blocks);
    // A failure with no recorded answer still gets a reason after the step.
    if (answer.empty()) answer = "the step failed";
    // The step is empty for Cancelled or Done with no block; then the answer stands alone.
    std::string text = where.empty() ? answer : where + ": " + answer;
    if (blockFailed && result.step == TransferStep::Check) text += "; the image check then failed";
    return text;
}

}  // namespace kestrix
