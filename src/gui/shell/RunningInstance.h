#pragma once

#include <span>

namespace kestrix {

// Finds a running copy of the program by its main window's title and brings it forward: the
// titles are tried in the order given, each compared whole with letter case ignored, and the
// first window found is restored and raised. False when none is found, or when there is no
// desktop to search. X11 on Linux (X11Windows.cpp), the system's search on Windows
// (win32/RunningInstance.cpp); CMake picks one.
bool BringForwardRunningInstance(std::span<const char* const> titles);

}  // namespace kestrix
