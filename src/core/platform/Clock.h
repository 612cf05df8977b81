#pragma once

#include <cstdint>

namespace kestrix::platform {

// Milliseconds since an arbitrary start, from the monotonic clock; wraps like the 32-bit tick
// count the device protocols measure their time-outs with (compare by subtraction).
uint32_t TickCount();

// Elapsed milliseconds since `start`, correct across a wrap of the tick count.
inline uint32_t TicksSince(uint32_t start) {
    return TickCount() - start;
}

// What is left of a `timeoutMs` wait that began at `start`: 0 once it has run out; a negative
// time-out (no limit) stays negative.
inline int RemainingMs(int timeoutMs, uint32_t start) {
    if (timeoutMs < 0) return timeoutMs;
    const uint32_t elapsed = TicksSince(start);
    return elapsed >= static_cast<uint32_t>(timeoutMs) ? 0 : timeoutMs - static_cast<int>(elapsed);
}

void SleepMs(uint32_t ms);

}  // namespace kestrix::platform
