#pragma once

// The capture file: JSON lines. The first line is the header; the others are records of the
// ports, stamped in microseconds of the monotonic clock since the capture began:
//
//   {"kind":"header","format":"kestrix-capture","version":1,"kestrix":"1.4.0",
//    "catalogue":"2.1","product":"RK110","command":"upgrade","images":"elided",
//    "file":{"name":"RK110.bin","size":65541,"sha256":"…"}}
//   {"t":1200,"port":"COM3","kind":"open","family":"firstgen","baud":115200,"line":"8N1"}
//   {"t":1300,"port":"COM3","kind":"io","io":"0>aa55c9 103905<524b313130
//    45>00fc03000000|0|2048|3q2+7w… 48<b49684000000 31>aa55c1… 5<="}
//   {"t":90000,"port":"COM3","kind":"hangup"}  (also close, arrival, removal)
//   {"t":90000,"kind":"lost","records":3,"bytes":6144}
//
// The bytes each way go in runs, consecutive pieces of one port to a line (separated by
// spaces), so that a capture of a long upgrade stays small. A piece is the microseconds since
// the piece before it (the first: since "t"), ">" for bytes to the device or "<" for bytes from
// it, and the bytes in hex, or "=" for the same bytes as the line's previous piece that way. A
// piece that carried an image block's body adds where: "|at|len" (in the piece); unless images
// are kept, those bytes are left out of the hex and the body's SHA-256 follows in base64
// ("|at|len|digest"), or the digest alone ("|digest") for a body at the place and of the
// length of the line's previous one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/device/CaptureTap.h"

namespace kestrix::capture {

constexpr const char* kFormatName = "kestrix-capture";
constexpr int kFormatVersion = 1;
// A line of a capture is one piece of bytes at most a frame or two long; one longer than this
// is no capture's.
constexpr size_t kMaxLineLength = 1u << 20;
// An image body, elided or kept, is a frame's: one longer than a line could carry kept is no
// capture's (the reader would stand in its zeros for gigabytes a line claims).
constexpr uint32_t kMaxBodyLength = kMaxLineLength / 2;
// A capture with images kept of the largest image, with room to spare.
constexpr uint64_t kMaxFileSize = 1ull << 30;
// What the pieces of one line may stand for once read ("=" pieces repeat earlier bytes, an
// elided body stands for its length): a line carries a frame or two each way, 64 pieces at most
// as written, so a line that stands for more is built to exhaust the reader.
constexpr uint64_t kMaxLineBytes = 1u << 20;
// What a whole capture may stand for: its bytes in hex take twice their room, a repeated reply
// a few characters; beyond a few times its own size plus this floor, it is a bomb, not a run.
constexpr uint64_t kMaxFileBytesFloor = 16u << 20;
constexpr uint64_t kMaxFileBytesPerChar = 4;

struct Header {
    std::string kestrixVersion;
    std::string catalogueVersion;
    std::string product;
    std::string command;
    std::string fileName;  // the update file's name (no folder)
    uint64_t fileSize = 0;
    std::string fileSha256;
    bool imagesKept = false;
};

struct Record {
    enum class Kind { Event, Bytes, Lost };
    Kind kind = Kind::Bytes;
    uint64_t micros = 0;
    std::string port;
    PortEvent event = PortEvent::Open;  // Event
    std::string family;                 // Event: open
    uint32_t baud = 0;                  // Event: open
    bool toDevice = false;              // Bytes
    // Bytes: what was written or read; with an elided body, the bytes around it (the body's
    // place is body.at).
    std::vector<uint8_t> bytes;
    BodySpan body;
    bool bodyElided = false;
    std::string bodySha256;
    uint64_t lostRecords = 0, lostBytes = 0;  // Lost
};

const char* EventName(PortEvent event);
std::optional<PortEvent> EventFromName(const std::string& name);

// One header or record as its line (no newline).
std::string HeaderLine(const Header& header);
std::string RecordLine(const Record& record);
// Consecutive byte records of one port as the lines of their runs (each with its newline).
std::string BytesLines(const std::vector<Record>& run);
// Byte records that share a line at most, so a line stays bounded even with images kept.
constexpr size_t kPiecesPerLine = 64;

// A whole capture as read back.
struct CaptureFile {
    Header header;
    std::vector<Record> records;

    // Reads `path`; none with the reason (the line that is wrong) when it is no capture.
    static std::optional<CaptureFile> Read(const std::string& path, std::string* error);
    static std::optional<CaptureFile> Parse(const std::string& text, std::string* error);
    // The ports in the order they first appear.
    std::vector<std::string> Ports() const;
};

// The name, size and SHA-256 of an update file, for a header; false when it cannot be read.
// A file larger than `hashUpTo` is not read at all (its SHA-256 stays empty): the loader
// refuses it unread, and hashing gigabytes first would only keep the user waiting.
bool DescribeFile(const std::string& path, Header& header, uint64_t hashUpTo = UINT64_MAX);

// `bytes` as lower-case hexadecimal, and back (false for anything else).
std::string Hex(const uint8_t* bytes, size_t n);
bool FromHex(const std::string& text, std::vector<uint8_t>& out);

}  // namespace kestrix::capture
