/*
 * Reads the Linux `/proc/self/io` file and returns its `rchar:` count, or nullopt when the file is
 * unreadable or lacks it.
 */
#include "ProcessIo.h"

#include <fstream>
#include <string>

namespace kestrix::test {

std::optional<uint64_t> BytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return std::nullopt;
}

}  // namespace kestrix::test
