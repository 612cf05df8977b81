// A second program for the diagnosis tests, so that a port is held, or opened, by a process
// other than the test (with another user id when the test runs it so).
//   diag-helper hold NODE   opens NODE as Kestrix does, prints "held", keeps it until stdin ends
//   diag-helper open NODE   tries to open NODE and prints the advice it got, or "opened"
#include <cstdio>
#include <cstring>
#include <string>

#include "core/platform/SerialTty.h"

int main(int argc, char** argv) {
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
