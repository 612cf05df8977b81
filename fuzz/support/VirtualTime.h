#pragma once

// The device fuzz targets run on a clock of their own: a wait, a pause or a time-out moves it
// on at once instead of sleeping, so a silent line costs no real time and every input ends in
// microseconds. VirtualTime.cpp stands in for the platform layer's clock and event at link
// time (the targets link it before the core's libraries, which then leave theirs out).

#include <cstdint>

namespace kestrix::fuzz {

uint32_t VirtualNow();
void AdvanceVirtualTime(uint32_t ms);

}  // namespace kestrix::fuzz
