#pragma once

#include <cstdint>

namespace kestrix::platform {

// Character framing of a serial line, as the callers of the monitored port give it: parity as
// a letter ('N' none, 'O' odd, 'E' even, 'M' mark, 'S' space, either case), 5 to 8 data bits,
// 1 or 2 stop bits.
struct LineFormat {
    uint32_t baud = 0;
    char parity = 'N';
    uint32_t dataBits = 8;
    uint32_t stopBits = 1;

    bool operator==(const LineFormat&) const = default;
};

// An open port sets and reads its format itself (SerialTty::SetLineFormat, GetLineFormat).

}  // namespace kestrix::platform
