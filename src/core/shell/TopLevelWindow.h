#pragma once

#include <span>

namespace kestrix {

// Brings forward the first top-level window titled as one of `titles`, tried in the order given,
// each compared whole with letter case ignored: a minimised one is restored, then raised. False
// when none is found, or where the platform has no search of its own (Linux, whose desktop
// program asks the X server itself).
bool BringForwardWindowTitledAnyOf(std::span<const char* const> titles);

}  // namespace kestrix
