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

void SleepMs(uint32_t ms);

}  // namespace kestrix::platform
