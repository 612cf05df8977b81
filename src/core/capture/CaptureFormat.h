#pragma once

// The capture file: JSON lines. The first line is the header; every other line is one record
// of one port, stamped in microseconds of the monotonic clock since the capture began:
//
//   {"kind":"header","format":"kestrix-capture","version":1,"kestrix":"1.4.0",
//    "catalogue":"2.1","product":"RK110","command":"upgrade","images":"elided",
//    "file":{"name":"RK110.bin","size":65541,"sha256":"…"}}
//   {"t":1200,"port":"COM3","kind":"open","family":"firstgen","baud":115200,"line":"8N1"}
//   {"t":1300,"port":"COM3","kind":"tx","hex":"aa55c9"}
//   {"t":9800,"port":"COM3","kind":"rx","hex":"524b313130"}
//   {"t":20000,"port":"COM3","kind":"tx","hex":"…","body":{"at":0,"len":2048,"sha256":"…"}}
//   {"t":90000,"port":"COM3","kind":"hangup"}  (also close, arrival, removal)
//   {"t":90000,"kind":"lost","records":3,"bytes":6144}
//
// A piece of bytes that carried an image block's body names where (`at`, `len`, in the piece);
// unless images are kept, those bytes are left out of "hex" and only their SHA-256 is written.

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
// A capture with images kept of the largest image, with room to spare.
constexpr uint64_t kMaxFileSize = 1ull << 30;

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
bool DescribeFile(const std::string& path, Header& header);

// `bytes` as lower-case hexadecimal, and back (false for anything else).
std::string Hex(const uint8_t* bytes, size_t n);
bool FromHex(const std::string& text, std::vector<uint8_t>& out);

}  // namespace kestrix::capture
