#pragma once

#include <QString>

#include "core/workflows/RunResult.h"

namespace kestrix {

// How the desktop program words a run's end under the system's status text: where it stopped
// and why (the words every front end shares), then what the user does next ("Plug it in again
// and press Update."). Empty for a run done or still at work.
QString CauseWords(const RunResult& result);
// What the user does next after `result`; empty when nothing is to be done.
QString NextStepWords(const RunResult& result);

}  // namespace kestrix
