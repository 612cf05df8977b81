#pragma once

// For the platform layer's own files: what a failed port open means, decided the same way on
// every system. Each system's PortDiagnosis supplies only what it alone can find out (who holds
// the port, why this user may not open it).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/PortDiagnosis.h"

namespace kestrix::platform {

// What the system can tell about a port whose open failed.
struct OpenFailureProbe {
    // Windows refuses a second opener of a port with "access denied": there it means busy.
    bool accessDeniedMeansBusy = false;
    // Why this user may not open `node` (only asked where access denied means no permission).
    std::function<std::string(const std::string& node)> permission;
    // The processes holding `node`, best known first; `self` set when this one is among them.
    std::function<std::vector<PortHolder>(const std::string& node, bool* self)> holders;
    // The sentence of a busy port whose holder is known; empty: the common one.
    std::function<std::string(const PortHolder& holder)> heldBy;
    // Appended to the sentence of a busy port whose holder nobody could name.
    std::function<std::string()> unknownHolderHint;
};

// Turns `code` (an errno, from the open or, when `atLock`, from taking its lock) into the
// diagnosis the technician reads.
PortDiagnosis DiagnoseFailedOpen(const std::string& node, int code, bool atLock,
                                 const OpenFailureProbe& probe);

// "in use by NAME (pid N): close that program ..."
std::string HeldBySentence(const PortHolder& holder);

}  // namespace kestrix::platform
