#pragma once

// The first-generation loader's wire protocol: host frames AA 55 <command> <parameters> FF,
// status replies B4 96 <status> and three bytes nobody reads. Shared by the host
// (CSTM32Dev) and the simulated handheld, so both read the same table.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kestrix::firstgen {

using std::chrono::milliseconds;

constexpr uint8_t kFrameHead[] = {0xAA, 0x55};
constexpr uint8_t kFrameEnd = 0xFF;  // closes every frame but 0xC9's
constexpr uint8_t kReplyHead[] = {0xB4, 0x96};
constexpr int kStatusReplyLength = 6;  // a status reply is exactly this long

// Commands.
constexpr uint8_t kCmdReadName = 0xC9;      // name text comes back raw; 3-byte frame, no end byte
constexpr uint8_t kCmdReadData = 0xCE;      // a data block comes back raw, or B4 96 E0
constexpr uint8_t kCmdWriteData = 0xCF;     // data block as parameters
constexpr uint8_t kCmdEnterUpgrade = 0xC0;  // 5-byte unlock pattern
constexpr uint8_t kCmdErase = 0xC2;         // address (4, LE) and count (1)
constexpr uint8_t kCmdBlockHeader = 0xC1;   // address (4, LE), packet length (2, LE)
constexpr uint8_t kCmdEndUpgrade = 0xC3;

// Statuses (byte 2 of a reply).
constexpr uint8_t kStatusDataStored = 0x80;      // after 0xCF
constexpr uint8_t kStatusUpgradeMode = 0x81;     // after 0xC0
constexpr uint8_t kStatusHeaderAccepted = 0x82;  // after 0xC1
constexpr uint8_t kStatusEraseDone = 0x83;       // after 0xC2
constexpr uint8_t kStatusBlockStored = 0x84;     // after the data packet
constexpr uint8_t kStatusNoData = 0xE0;          // answer to 0xCE when there is nothing

// The unlock patterns of 0xC0: the loader enters upgrade mode only for one of these, the first
// for a whole-file image (UpdateKind 0), the second for any other kind of image. They are fixed
// by the loader in the handheld, so a site sets its loader's values in the catalogue
// (UnlockPatterns, filled per product); these are what is used where it sets none.
constexpr uint8_t kUnlockWholeFile[5] = {0x4B, 0x58, 0x55, 0x50, 0x47};
constexpr uint8_t kUnlockOther[5] = {0x4B, 0x58, 0x44, 0x41, 0x54};
constexpr size_t kUnlockPatternSize = 5;

struct UnlockPatterns {
    std::array<uint8_t, kUnlockPatternSize> wholeFile{kUnlockWholeFile[0], kUnlockWholeFile[1],
                                                      kUnlockWholeFile[2], kUnlockWholeFile[3],
                                                      kUnlockWholeFile[4]};
    std::array<uint8_t, kUnlockPatternSize> other{kUnlockOther[0], kUnlockOther[1], kUnlockOther[2],
                                                  kUnlockOther[3], kUnlockOther[4]};
    bool operator==(const UnlockPatterns&) const = default;
};

// Flash layout: a whole-file image starts here; the erase count is in loader sectors.
constexpr uint32_t kAppBase = 0x08004000;
constexpr uint8_t kEraseCountDevType8 = 0x30;
constexpr uint8_t kEraseCountOther = 0xF2;

// Data packet: the block, its 32-bit byte sum (LE), its 16-bit index (LE).
constexpr uint32_t kPacketTrailer = 6;

// Read sizes.
constexpr uint32_t kNameReadMax = 5;
constexpr uint32_t kReplyBufferSize = 32;
constexpr uint32_t kDataBufferSize = 2048;
constexpr uint32_t kNameBufferSize = 260;

// Time-outs and pauses.
constexpr milliseconds kReplyTimeout{2000};
constexpr milliseconds kEraseTimeoutWholeFile{5000};
constexpr milliseconds kEraseTimeoutOther{300000};
constexpr milliseconds kBlockDataTimeout{10000};
constexpr milliseconds kPauseAfterSend{100};
constexpr milliseconds kPauseAfterRefusedUnlock{50};
constexpr int kAttempts = 3;

// A USB serial bridge hands a reply over in pieces, some milliseconds apart, so a reply is
// gathered until it is whole instead of being judged by the first piece that arrives.
// A status reply is whole at 6 bytes; a 7th byte that follows within a short gap makes it too
// long. A reply that came in one piece is judged on what came with it (its link delivers whole
// replies, and every block's two replies would pay the wait); one that came in pieces waits the
// gap, since its link may well cut off its end too.
constexpr milliseconds kReplyTrailingGap{0};
constexpr milliseconds kSplitReplyTrailingGap{20};
// A name has no fixed length: it is whole at 5 bytes, or once the line stays quiet this long.
constexpr milliseconds kNameQuietGap{50};
// Before a frame is sent again, the line must have been quiet this long (what arrives is
// discarded), so that the late answer to the earlier try is never taken for the new one; the
// wait for quiet ends after kDrainLimit whatever happens.
constexpr milliseconds kDrainQuiet{50};
constexpr milliseconds kDrainLimit{2000};

// Block sizes of the upgrade (the workflow splits the image).
constexpr uint32_t kBlockSize = 2048;
constexpr uint32_t kBlockSizeDevType8 = 1024;

}  // namespace kestrix::firstgen
