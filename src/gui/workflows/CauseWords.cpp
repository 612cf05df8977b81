/*
 * Turns a run's end into the words shown under the status: the shared cause text, capitalised and
 * ended with a full stop, then on its own line what the user does next. The advice is chosen from
 * the run's stage, step and link fault, and starts with a warning when the handheld is left
 * without firmware.
 */
#include "gui/workflows/CauseWords.h"

namespace kestrix {

QString NextStepWords(const RunResult& result) {
    // No advice while the run is at work, after success, or after the user's own cancel.
    if (!result.Ended() || result.IsDone() || result.outcome == RunOutcome::Cancelled) return {};
    if (result.stage == RunStage::File)
        return QStringLiteral("Choose the update file for this handheld.");
    if (result.stage == RunStage::Connect && result.step == TransferStep::Identify)
        return QStringLiteral("Plug in the handheld this file is for and press Update.");
    if (result.stage == RunStage::Transfer && result.step == TransferStep::Identify)
        return QStringLiteral("Plug in the handheld this file is for and press Update.");
    const bool erased = LeftWithoutFirmware(result);
    QString words;
    if (erased)
        words = QStringLiteral("The handheld has no working firmware until it is upgraded again. ");
    // A pulled device is advised as a lost port, whatever fault its last answer carried.
    switch (result.outcome == RunOutcome::Pulled ? LinkFault::PortGone
                                                 : result.cause.answer.fault) {
        case LinkFault::PortGone:
            return words + QStringLiteral("Plug it in again and press Update.");
        case LinkFault::Silent:
        case LinkFault::Garbled:
            return words + QStringLiteral("Check the cable, plug it in again and press Update.");
        case LinkFault::Refused:
        // Refused and None get advice by stage alone; at Connect the firmware warning is not
        // added.
        case LinkFault::None:
            break;
    }
    if (result.stage == RunStage::Connect)
        return QStringLiteral("Plug the handheld in and press Update.");
    return words + QStringLiteral("Press Update to try again.");
}

QString CauseWords(const RunResult& result) {
    const QString cause = QString::fromStdString(CauseText(result));
    // No cause means no words at all, even when advice exists.
    if (cause.isEmpty()) return {};
    QString words = cause.left(1).toUpper() + cause.mid(1) + QLatin1Char('.');
    const QString next = NextStepWords(result);
    if (!next.isEmpty()) words += QLatin1Char('\n') + next;
    return words;
}

}  // namespace kestrix
