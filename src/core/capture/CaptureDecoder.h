#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/capture/CaptureFormat.h"

namespace kestrix::capture {

// One row of a decoded capture: a frame the host sent, the device's reply to it, or a port
// event, in the family's own terms. Texts from the device (a name it reported) are kept as
// they came: whoever shows them escapes them.
struct DecodedRow {
    enum class Kind { Event, HostFrame, Reply };
    Kind kind = Kind::HostFrame;
    std::string port;
    uint64_t micros = 0;
    std::string family;  // "firstgen", "newgen", "programmer", "obd"
    size_t frame = 0;    // host frames: their number on the port, from 1; replies: the frame's
    uint32_t length = 0;
    int command = -1;      // the command byte of a host frame (or the one a reply answers); -1 none
    std::string name;      // "EraseFlash" / "accepted" / "open"
    std::string detail;    // addresses, lengths, statuses and what they mean
    std::string text;      // text the frame carries (a name, a time stamp), raw
    std::string step;      // the upgrade step: "identify", "erase", "write", ...
    int attempt = 1;       // host frames: 2 for the first retry of the same frame, ...
    int64_t replyMs = -1;  // host frames: from the frame to its reply's first bytes; -1 none
    std::vector<std::string> errors;  // what is wrong: a reply's length, a status, a silence
    bool unknown = false;             // nothing in the family's tables matched
    // A name question of another family than the one the handheld on the port answered in:
    // identification asks each family in turn, so its silence (or noise) is no fault.
    bool probe = false;
};

// Every frame and event of the capture (of `port` only, when given), in time order.
std::vector<DecodedRow> Decode(const CaptureFile& capture, const std::string& port = {});

// How one port fared in a capture.
struct PortSummary {
    std::string port;
    std::string family;
    size_t frames = 0;
    size_t errors = 0;
    std::string outcome;    // "done", "failed", "pulled", "identified", "silent", "cut short"
    std::string stoppedAt;  // the last step reached and what ended it
};
std::vector<PortSummary> Summarize(const CaptureFile& capture);

}  // namespace kestrix::capture
