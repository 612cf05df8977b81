#pragma once

// For the platform layer's own files: the wait beneath WaitAny, on descriptors.

#include <poll.h>

#include <cstddef>

namespace kestrix::platform {

// Polls `items` for input until one is ready or `timeoutMs` (negative: no limit) has passed,
// through signals. Returns the index of a ready item, the lowest when several are, else
// kWaitTimedOut; `gone` (optional) says whether that item showed a hang-up or an error rather
// than data, so that a port's reader asks the driver about the line only then.
int PollReady(pollfd* items, size_t count, int timeoutMs, bool* gone);

}  // namespace kestrix::platform
