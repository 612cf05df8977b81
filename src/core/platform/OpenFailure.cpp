/*
 * Sorts a failed port open by its errno into permission, busy (this program's or another's), gone
 * or other, and words the sentence shown for each. The probe's callbacks, all optional, add what
 * only the system knows: who holds the port and why access is refused.
 */
#include "core/platform/OpenFailure.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace kestrix::platform {

std::string HeldBySentence(const PortHolder& holder) {
    return "in use by " + holder.name + " (pid " + std::to_string(holder.pid) +
           "): close that program or its connection to the port, then try again";
}

PortDiagnosis DiagnoseFailedOpen(const std::string& node, int code, bool atLock,
                                 const OpenFailureProbe& probe) {
    PortDiagnosis d;
    d.node = node;
    d.code = code;
    // Zero is no failure: only node and code are filled in.
    if (code == 0) return d;
    // At the lock, access denied counts only where it means busy; EACCES at the lock without that
    // flag falls through to Other.
    const bool denied =
        (code == EACCES || code == EPERM) && (!atLock || probe.accessDeniedMeansBusy);
    if (denied && !probe.accessDeniedMeansBusy) {
        d.problem = PortProblem::Permission;
        d.sentence = probe.permission ? probe.permission(node) : std::string();
    } else if (denied || code == EBUSY || (atLock && (code == EWOULDBLOCK || code == EAGAIN))) {
        bool self = false;
        std::vector<PortHolder> holders;
        // When this process is among the holders, BusyOurs wins over any other holder named.
        if (probe.holders) holders = probe.holders(node, &self);
        if (self) {
            d.problem = PortProblem::BusyOurs;
            d.sentence = "in use by this program";
            return d;
        }
        d.problem = PortProblem::Busy;
        if (!holders.empty()) d.holder = holders.front();
        if (d.holder) {
            if (probe.heldBy) d.sentence = probe.heldBy(*d.holder);
            if (d.sentence.empty()) d.sentence = HeldBySentence(*d.holder);
        } else {
            d.sentence =
                "in use by another program: close the program that uses the port (a terminal "
                "program, say), then try again";
            if (probe.unknownHolderHint) d.sentence += probe.unknownHolderHint();
        }
    } else if (code == ENOENT || code == ENODEV || code == ENXIO) {
        d.problem = PortProblem::Gone;
        d.sentence = "the port has gone: plug the handheld in again";
    } else {
        d.problem = PortProblem::Other;
        std::string reason = std::strerror(code);
        // The message's first letter is lowered so it reads as part of the advice sentence.
        if (!reason.empty())
            reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
        d.sentence = reason + ": unplug the handheld, plug it in again and try again";
    }
    return d;
}

}  // namespace kestrix::platform
