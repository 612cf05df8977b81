#pragma once

#include <array>
#include <string>

namespace kestrix {

class CInstanceChannel;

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
    // With the application object made: the main window until it closes, or the message that
    // the catalogue at `catalogue` (the program folder's device.xml when empty) cannot be read
    // and kExitNoCatalogue. Returns the exit status.
    // `channel`, when given, asks the main window to come forward for a later copy.
    static int RunMainWindow(const std::string& catalogue = {},
                             CInstanceChannel* channel = nullptr);
};

}  // namespace kestrix
