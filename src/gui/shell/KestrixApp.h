#pragma once

#include <array>

namespace kestrix {

// The application: refuses to run a second copy, then runs the main window until it closes.
class CKestrixApp {
  public:
    // Exit status of a second copy that found the first one.
    static constexpr int kExitAlreadyRunning = 1;
    // Exit status when the device catalogue cannot be read.
    static constexpr int kExitNoCatalogue = 2;
    // Titles of a running copy, tried in this order.
    static constexpr std::array<const char*, 3> kInstanceTitles = {"Selvar", "Dravon", "Dravon2"};

    // Finds a running copy by its window title and brings it forward.
    static bool FindRunningInstance();
    // Runs the program; returns the process exit status.
    static int StartUp(int argc, char** argv);
};

}  // namespace kestrix
