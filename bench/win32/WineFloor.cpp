// The floor a system's serial layer sets under a first-generation upgrade: the loader's frames
// (enter upgrade mode, erase, a header and a packet a block, end) written and their status
// replies read with nothing of Kestrix in between, in the plainest way the Win32 API allows:
// each frame one overlapped write waited on, each reply read by overlapped reads that end as
// soon as bytes arrive (ReadIntervalTimeout and ReadTotalTimeoutMultiplier at MAXDWORD).
// scripts/wine-bench.sh runs it under Wine against kestrix-sim and times it on the link as it
// times kestrix-cli.exe.
//   bench_wine_floor \\.\COM<n> KIB

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/device/FirstGenProtocol.h"

using namespace kestrix::firstgen;

namespace {

HANDLE g_port = INVALID_HANDLE_VALUE;
OVERLAPPED g_io{};

bool Write(const std::vector<uint8_t>& frame) {
    ResetEvent(g_io.hEvent);
    DWORD done = 0;
    if (!WriteFile(g_port, frame.data(), static_cast<DWORD>(frame.size()), &done, &g_io) &&
        (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(g_port, &g_io, &done, TRUE)))
        return false;
    return done == frame.size();
}

// One status reply: its status byte, or -1.
int ReadStatus() {
    uint8_t reply[kStatusReplyLength];
    DWORD got = 0;
    while (got < sizeof reply) {
        ResetEvent(g_io.hEvent);
        DWORD n = 0;
        if (!ReadFile(g_port, reply + got, sizeof reply - got, &n, &g_io) &&
            (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(g_port, &g_io, &n, TRUE)))
            return -1;
        if (n == 0) return -1;  // nothing within the read's own time
        got += n;
    }
    return reply[0] == kReplyHead[0] && reply[1] == kReplyHead[1] ? reply[2] : -1;
}

bool Exchange(const std::vector<uint8_t>& frame, uint8_t want) {
    return Write(frame) && ReadStatus() == want;
}

void Le32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_wine_floor \\\\.\\COM<n> KIB\n");
        return 2;
    }
    const size_t size = std::strtoul(argv[2], nullptr, 10) * 1024;
    g_port = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
    g_io.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    COMMTIMEOUTS timeouts{MAXDWORD, MAXDWORD, 10000, 0, 0};
    if (g_port == INVALID_HANDLE_VALUE || !g_io.hEvent || !GetCommState(g_port, &dcb)) {
        std::fprintf(stderr, "bench_wine_floor: cannot open %s\n", argv[1]);
        return 1;
    }
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fOutX = dcb.fInX = FALSE;
    if (!SetCommState(g_port, &dcb) || !SetCommTimeouts(g_port, &timeouts)) return 1;
    PurgeComm(g_port, PURGE_RXCLEAR | PURGE_TXCLEAR);

    std::vector<uint8_t> enter{kFrameHead[0], kFrameHead[1], kCmdEnterUpgrade};
    enter.insert(enter.end(), kUnlockWholeFile, kUnlockWholeFile + kUnlockPatternSize);
    enter.push_back(kFrameEnd);
    std::vector<uint8_t> erase{kFrameHead[0], kFrameHead[1], kCmdErase};
    Le32(erase, kAppBase);
    erase.push_back(kEraseCountOther);
    erase.push_back(kFrameEnd);
    bool ok = Exchange(enter, kStatusUpgradeMode) && Exchange(erase, kStatusEraseDone);
    for (uint32_t index = 0, offset = 0; ok && offset < size; ++index, offset += kBlockSize) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kBlockSize, size - offset));
        std::vector<uint8_t> header{kFrameHead[0], kFrameHead[1], kCmdBlockHeader};
        Le32(header, kAppBase + offset);
        header.push_back(static_cast<uint8_t>(n + kPacketTrailer));
        header.push_back(static_cast<uint8_t>((n + kPacketTrailer) >> 8));
        header.push_back(kFrameEnd);
        std::vector<uint8_t> packet(n);
        uint32_t sum = 0;
        for (uint32_t i = 0; i < n; ++i) sum += packet[i] = static_cast<uint8_t>((offset + i) * 7);
        Le32(packet, sum);
        packet.push_back(static_cast<uint8_t>(index));
        packet.push_back(static_cast<uint8_t>(index >> 8));
        ok = Exchange(header, kStatusHeaderAccepted) && Exchange(packet, kStatusBlockStored);
    }
    ok =
        ok && Write({kFrameHead[0], kFrameHead[1], kCmdEndUpgrade, kFrameEnd}) && ReadStatus() >= 0;
    CloseHandle(g_port);
    std::printf("bench_wine_floor: %zu KiB %s\n", size / 1024, ok ? "stored" : "FAILED");
    return ok ? 0 : 1;
}
