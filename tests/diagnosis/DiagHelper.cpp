// A second program for the diagnosis tests, so that a port is held, or opened, by a process
// other than the test (with another user id when the test runs it so).
//   diag-helper hold NODE   opens NODE as Kestrix does, prints "held", keeps it until stdin ends
//   diag-helper open NODE   tries to open NODE and prints the advice it got, or "opened"
//   diag-helper device-end  makes a pseudo-terminal, keeps both its ends open as a simulated
//                           handheld does, prints the host side's path, waits for stdin to end
#include <fcntl.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/platform/SerialTty.h"

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "device-end") == 0) {
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 1;
        const std::string node = ptsname(master);
        if (open(node.c_str(), O_RDWR | O_NOCTTY) < 0) return 1;
        std::printf("%s\n", node.c_str());
        std::fflush(stdout);
        char c;
        while (std::fread(&c, 1, 1, stdin) == 1) {
        }
        return 0;
    }
    if (argc != 3) return 2;
    kestrix::platform::SerialTty tty;
    kestrix::platform::PlatformError error;
    const bool opened = tty.Open(argv[2], 115200, &error);
    if (std::strcmp(argv[1], "open") == 0) {
        std::printf("%s\n", opened ? "opened" : error.advice.c_str());
        return 0;
    }
    if (!opened) {
        std::printf("failed: %s\n", error.Message().c_str());
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    char c;
    while (std::fread(&c, 1, 1, stdin) == 1) {
    }
    return 0;
}
