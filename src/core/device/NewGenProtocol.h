#pragma once

// The new-generation loader's wire protocol, shared by the host (CSTM32DevNew, CSTM32DevKora,
// COBDDev) and the simulated handhelds, so both read the same table.
//
// Every message either way is one frame:
//   AA 55 00 <n: 2, LE> <payload: n> <sum: 4, LE> 0D 0A
// where payload byte 0 is the command (host) or the status (device; its byte 1 then echoes the
// command) and the sum adds the two length bytes and every payload byte. A short reply (13
// bytes) acknowledges (status 0x80) or refuses (any other status); a longer one carries data.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrix::newgen {

using std::chrono::milliseconds;

// Frame layout.
constexpr uint8_t kFrameHead[] = {0xAA, 0x55, 0x00};
constexpr uint8_t kFrameTail[] = {0x0D, 0x0A};
constexpr size_t kLengthOffset = 3;      // 16-bit payload length
constexpr size_t kPayloadOffset = 5;     // command (host) or status (device)
constexpr size_t kEchoOffset = 6;        // the command a reply answers
constexpr size_t kDataOffset = 7;        // data of a data-bearing reply
constexpr size_t kRegionDataOffset = 8;  // the region table comes after a count byte
constexpr size_t kFrameOverhead = 11;    // head, length, sum and tail around the payload
constexpr size_t kSumSize = 4;
constexpr size_t kAckLength = 13;      // a reply with a status and the echo only
constexpr size_t kReplyOverhead = 13;  // what surrounds the data of a data-bearing reply
constexpr size_t kMaxPayload = 0xFFFF;
constexpr size_t kReplyBufferSize = 2048;  // the host's receive buffer, a frame at most

// Commands.
constexpr uint8_t kCmdWaitReady = 0x10;  // is the loader up? acknowledgement only
constexpr uint8_t kCmdReadIdent = 0x11;  // identification text "<model>|<more>"
constexpr uint8_t kCmdReadAuxInfo = 0x12;
constexpr uint8_t kCmdReadIdTable = 0x13;  // "ID<k>-<value>" pieces joined by "|"
constexpr uint8_t kCmdCheckImage = 0x15;   // region tag (4), image check value (4, LE)
constexpr uint8_t kCmdReadRegions = 0x1A;  // count byte, then the region table
constexpr uint8_t kCmdReadData = 0x1B;
constexpr uint8_t kCmdRestart = 0x21;         // delay in ms (4, LE)
constexpr uint8_t kCmdTimeStamp = 0x24;       // "YYYY-MM-DD-hh-mm-ss"
constexpr uint8_t kCmdSelectRegion = 0x25;    // region number (1)
constexpr uint8_t kCmdWriteData = 0x26;       // length (2, LE), data
constexpr uint8_t kCmdErase = 0x2A;           // region base address (4, LE)
constexpr uint8_t kCmdWriteBlock = 0x2C;      // address (4), index (2), bytes, 16-bit sum (2)
constexpr uint8_t kCmdEndUpgrade = 0x2D;      // region base address (4, LE)
constexpr uint8_t kCmdSwitchToLoader = 0x30;  // the application restarts into its loader

// Statuses. The host only tells 0x80 from the rest; the refusal codes are those our simulated
// loader gives, so a test can tell which check refused a frame.
constexpr uint8_t kStatusAccepted = 0x80;
constexpr uint8_t kStatusRefused = 0x81;       // generic refusal
constexpr uint8_t kStatusBadSum = 0x82;        // frame or block sum wrong
constexpr uint8_t kStatusBadAddress = 0x83;    // erase, block or end address not expected
constexpr uint8_t kStatusBadIndex = 0x84;      // block index out of order
constexpr uint8_t kStatusBadCheck = 0x85;      // region tag or image check value differs
constexpr uint8_t kStatusNotErased = 0x86;     // a block before the erase
constexpr uint8_t kStatusUnknown = 0x87;       // command not known in this mode
constexpr uint8_t kStatusBadParameter = 0x88;  // time stamp, region number or length malformed

// Pauses between a send and the start of receiving.
constexpr milliseconds kPauseAfterSend{100};
constexpr milliseconds kPauseAfterNameRead{20};
constexpr milliseconds kPauseAfterSwitch{50};
constexpr milliseconds kNoPause{0};

// Reply time-outs, per attempt.
constexpr milliseconds kReplyTimeout{1000};
constexpr milliseconds kObdReplyTimeout{2000};  // through the vehicle-communication interface
constexpr milliseconds kWaitReadyTimeout{200};
constexpr milliseconds kCheckImageTimeout{3000};
constexpr milliseconds kEraseTimeout{80000};
constexpr milliseconds kBlockTimeout{1500};
constexpr milliseconds kSwitchTimeout{200};
// The programmer's loader erases and writes with its own time-outs.
constexpr milliseconds kProgrammerEraseTimeout{20000};
constexpr milliseconds kProgrammerBlockTimeout{10000};

// Attempts.
constexpr int kAttempts = 3;
constexpr int kWaitReadyAttempts = 90;  // about 27 s for a restarting loader to come up
constexpr int kSwitchAttempts = 2;

// Text limits of replies.
constexpr size_t kIdentBufferSize = 32;  // ReadDevIdent's buffer; the model ends at "|"
constexpr size_t kNameMax = 260;
constexpr size_t kIdTableMax = 255;
constexpr char kModelEnd = '|';
constexpr char kIdValueSeparator = '-';

// The loader that the programmer restarts into reports a model containing this code.
constexpr const char* kProgrammerCode = "KORA";
// A wanted PQ380 is served by a PQ370 loader.
constexpr const char* kPq380 = "PQ380";
constexpr const char* kPq370 = "PQ370";

// Time stamp: "%04d-%02d-%02d-%02d-%02d-%02d", no terminator.
constexpr size_t kTimeStampLength = 19;

// The region tag of 0x15 is "ID<n>|"; its check value sits this far before the image's end.
constexpr size_t kRegionTagSize = 4;
constexpr size_t kCheckValueFromEnd = 16;

// Regions: UpdateKind 2..8 aims an image at region record UpdateKind - 2 (region number
// UpdateKind - 1); other kinds are whole-file images with no region and base address 0.
constexpr uint32_t kFirstRegionKind = 2;
constexpr uint32_t kLastRegionKind = 8;
constexpr uint8_t kRegionCountInTable = 7;

// Blocks the workflows send: new generation as the first generation, the programmer smaller.
constexpr uint32_t kBlockSize = 2048;
constexpr uint32_t kBlockSizeDevType8 = 1024;
constexpr uint32_t kProgrammerBlockSize = 128;
constexpr size_t kBlockHeader = 6;  // address and index before the block's bytes
constexpr size_t kBlockSumSize = 2;

inline void PutLe16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
    PutLe16(out, v);
    PutLe16(out, v >> 16);
}
inline uint32_t Le16(const uint8_t* p) {
    return p[0] | (p[1] << 8);
}
inline uint32_t Le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The frame's sum over the two length bytes and the payload.
inline uint32_t FrameSum(const uint8_t* payload, size_t n) {
    uint32_t sum = static_cast<uint8_t>(n) + static_cast<uint8_t>(n >> 8);
    for (size_t i = 0; i < n; ++i) sum += payload[i];
    return sum;
}

// The frame around `payload` (at most kMaxPayload bytes).
inline std::vector<uint8_t> BuildFrame(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame(std::begin(kFrameHead), std::end(kFrameHead));
    frame.reserve(payload.size() + kFrameOverhead);
    PutLe16(frame, static_cast<uint32_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    PutLe32(frame, FrameSum(payload.data(), payload.size()));
    frame.insert(frame.end(), std::begin(kFrameTail), std::end(kFrameTail));
    return frame;
}

// A reply: status, the echoed command, then `data`.
inline std::vector<uint8_t> ReplyFrame(uint8_t status, uint8_t command,
                                       const std::vector<uint8_t>& data = {}) {
    std::vector<uint8_t> payload{status, command};
    payload.insert(payload.end(), data.begin(), data.end());
    return BuildFrame(payload);
}

// The low 16 bits of the sum of a block's bytes.
inline uint16_t BlockSum16(const uint8_t* bytes, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += bytes[i];
    return static_cast<uint16_t>(sum);
}

// The region tag of 0x15 for region number `region` (1..7); four zero bytes for none (0).
inline std::vector<uint8_t> RegionTag(uint32_t region) {
    if (region == 0) return std::vector<uint8_t>(kRegionTagSize, 0);
    return {'I', 'D', static_cast<uint8_t>('0' + region % 10), '|'};
}

}  // namespace kestrix::newgen
