#include <windows.h>

#include <fstream>
#include <string>

#include "ProcessIo.h"

namespace kestrix::test {

namespace {

std::optional<uint64_t> ReadTransferCount() {
    IO_COUNTERS counters{};
    if (!GetProcessIoCounters(GetCurrentProcess(), &counters)) return std::nullopt;
    return counters.ReadTransferCount;
}

// Whether the count moves at all: a few kilobytes of this program's own file are read once and
// must show.
bool CountsReads() {
    static const bool counts = [] {
        const std::optional<uint64_t> before = ReadTransferCount();
        wchar_t self[MAX_PATH] = {};
        if (!before || !GetModuleFileNameW(nullptr, self, MAX_PATH)) return false;
        std::ifstream program(self, std::ios::binary);
        std::string chunk(4096, '\0');
        program.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const std::optional<uint64_t> after = ReadTransferCount();
        return program.gcount() > 0 && after && *after > *before;
    }();
    return counts;
}

}  // namespace

std::optional<uint64_t> BytesReadSoFar() {
    if (!CountsReads()) return std::nullopt;
    return ReadTransferCount();
}

}  // namespace kestrix::test
