/*
 * Builds a device that replays one port of a capture: each Step holds one host frame, the device's
 * replies with their delays, and an optional unplug. A frame is split into pieces: literal bytes
 * matched one by one, or an elided body checked by length and SHA-256 or accepted as any bytes.
 * Feed walks the current piece under the mutex. When a frame matches completely, Feed answers it
 * with the mutex released. On a mismatch, Feed first tries to skip unanswered probes through
 * Resume; otherwise it records a single Departure and reports it. After a departure, every later
 * byte is ignored.
 */
#include "ReplayDevice.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/device/NewGenProtocol.h"
#include "core/packages/Sha256.h"

namespace kestrix::sim {

namespace {

// Whole milliseconds, truncated, and 0 when the clock did not advance: from 1500 µs to 3999 µs
// gives 2.
uint32_t MsBetween(uint64_t from, uint64_t to) {
    return to > from ? static_cast<uint32_t>((to - from) / 1000) : 0;
}

// For example, 10 gives "0x0a"; Depart drops the "0x" to list bytes compactly.
std::string Byte(uint8_t b) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", b);
    return text;
}

void AppendLiteral(std::vector<ReplayDevice::Step::Piece>& pieces, const uint8_t* from,
                   const uint8_t* to) {
    if (from == to) return;
    // Literal runs merge into the last piece unless that piece is elided, so a literal piece never
    // directly follows another literal piece.
    if (pieces.empty() || pieces.back().elidedLength > 0) pieces.emplace_back();
    pieces.back().bytes.insert(pieces.back().bytes.end(), from, to);
}

// A new-generation time stamp frame: its clock text and sum are the PC's of the moment.
void LoosenTimeStamp(ReplayDevice::Step& step) {
    using namespace newgen;
    // Only a frame recorded as one literal piece can be a time stamp frame.
    if (step.host.size() != 1 || step.host[0].elidedLength > 0) return;
    const std::vector<uint8_t> frame = step.host[0].bytes;
    const size_t payload = 1 + kTimeStampLength;
    // All of these must match: the exact size, the three head bytes, a length field equal to the
    // payload, and the time stamp command.
    if (frame.size() != payload + kFrameOverhead || frame[0] != kFrameHead[0] ||
        frame[1] != kFrameHead[1] || frame[2] != kFrameHead[2] ||
        Le16(&frame[kLengthOffset]) != payload || frame[kPayloadOffset] != kCmdTimeStamp)
        return;
    // The command byte stays literal. The clock text and the sum after it become a single
    // any-bytes piece of their combined length, and whatever follows stays literal.
    const size_t varying = kPayloadOffset + 1;
    step.host.clear();
    AppendLiteral(step.host, frame.data(), frame.data() + varying);
    const size_t clockLength = kTimeStampLength + kSumSize;
    ReplayDevice::Step::Piece clock;
    clock.anyBytes = true;
    clock.elidedLength = static_cast<uint32_t>(clockLength);
    step.host.push_back(clock);
    AppendLiteral(step.host, frame.data() + varying + clockLength, frame.data() + frame.size());
}

}  // namespace

// The frame's full length on the wire, with elided bodies counted at their recorded length.
uint32_t ReplayDevice::Step::Length() const {
    uint32_t n = 0;
    for (const Piece& p : host) n += p.elidedLength + static_cast<uint32_t>(p.bytes.size());
    return n;
}

ReplayDevice::ReplayDevice(std::vector<Step> steps, std::string port)
    : steps_(std::move(steps)), port_(std::move(port)) {}

std::unique_ptr<ReplayDevice> ReplayDevice::FromCapture(const capture::CaptureFile& capture,
                                                        const std::string& wanted,
                                                        std::string* error) {
    using capture::Record;
    std::string port = wanted;
    // With no port asked for, the port of the first byte record in either direction is used.
    if (port.empty()) {
        for (const Record& r : capture.records)
            if (r.kind == Record::Kind::Bytes) {
                port = r.port;
                break;
            }
    }
    std::vector<Step> steps;
    // Set once the device has replied, so that the host's next write opens a new step.
    bool replying = false;
    uint64_t last = 0;
    // Frames are counted as the decoder counts them: a new-generation frame by its length
    // (it may go out in pieces), any other family's by the write that carried it.
    bool lengthFramed = false;
    size_t frameLeft = 0;
    for (const Record& r : capture.records) {
        if (r.port != port) continue;
        if (r.kind == Record::Kind::Event && r.event == capture::PortEvent::Open) {
            // Each open of the port resets the framing to the family opened.
            lengthFramed = r.family == "newgen" || r.family == "programmer" || r.family == "obd";
            frameLeft = 0;
        }
        if (r.kind == Record::Kind::Bytes && r.toDevice) {
            const size_t length = r.bytes.size() + (r.bodyElided ? r.body.length : 0);
            // A write opens a new step after a reply or an unplug, or when the previous frame is
            // complete. For other families frameLeft becomes the write's own length and drops to 0
            // at once, so every write is its own step. For a length-framed family, a 20-byte frame
            // written as 8 and then 12 bytes goes 20, 12, 0, which keeps both writes in one step.
            if (steps.empty() || replying || steps.back().unplugAfter || frameLeft == 0) {
                steps.emplace_back();
                steps.back().micros = r.micros;
                replying = false;
                frameLeft = length;
                const auto& b = r.bytes;
                // The length field is only read when the head is literal and precedes any elided
                // body.
                if (lengthFramed && b.size() >= newgen::kPayloadOffset &&
                    (r.body.length == 0 || r.body.at >= newgen::kPayloadOffset) &&
                    b[0] == newgen::kFrameHead[0] && b[1] == newgen::kFrameHead[1] &&
                    b[2] == newgen::kFrameHead[2])
                    frameLeft = newgen::Le16(&b[newgen::kLengthOffset]) + newgen::kFrameOverhead;
            }
            // Clamped, so a write that is longer than the frame leaves 0 rather than wrapping
            // around.
            frameLeft -= std::min(frameLeft, length);
            auto& pieces = steps.back().host;
            const uint8_t* bytes = r.bytes.data();
            // The elided body sits at body.at, between the literal bytes before it and those after
            // it.
            if (r.bodyElided) {
                AppendLiteral(pieces, bytes, bytes + r.body.at);
                Step::Piece body;
                body.elidedLength = r.body.length;
                body.elidedSha256 = r.bodySha256;
                pieces.push_back(std::move(body));
                AppendLiteral(pieces, bytes + r.body.at, bytes + r.bytes.size());
            } else {
                AppendLiteral(pieces, bytes, bytes + r.bytes.size());
            }
            last = r.micros;
        } else if (r.kind == Record::Kind::Bytes) {
            // Bytes before any frame of the host's answer nothing: there is no cue for them.
            if (steps.empty()) continue;
            // The delay is counted from the previous record on this port, which may be the host's
            // write or an earlier reply.
            steps.back().replies.push_back({MsBetween(last, r.micros), r.bytes});
            replying = true;
            frameLeft = 0;
            last = r.micros;
        } else if (r.kind == Record::Kind::Event && (r.event == capture::PortEvent::HangUp ||
                                                     r.event == capture::PortEvent::Removal)) {
            // Only the first hang-up or removal after a step counts, timed from the step's last
            // record.
            if (!steps.empty() && !steps.back().unplugAfter) {
                steps.back().unplugAfter = true;
                steps.back().unplugDelayMs = MsBetween(last, r.micros);
            }
        }
    }
    // Loosened after all steps are built, because a frame may arrive in several writes.
    for (Step& step : steps) LoosenTimeStamp(step);
    if (steps.empty()) {
        if (error)
            *error = port.empty() ? "the capture holds no exchange"
                                  : "the capture holds no frame sent on " + port;
        return nullptr;
    }
    return std::unique_ptr<ReplayDevice>(new ReplayDevice(std::move(steps), port));
}

std::unique_ptr<ReplayDevice> ReplayDevice::FromFile(const std::string& path,
                                                     const std::string& port, std::string* error) {
    std::string why;
    auto capture = capture::CaptureFile::Read(path, &why);
    if (!capture) {
        if (error) *error = path + ": " + why;
        return nullptr;
    }
    return FromCapture(*capture, port, error);
}

// Stored under the mutex; Feed calls it on a copy, with the mutex released.
void ReplayDevice::OnDeparture(std::function<void(const Departure&)> report) {
    std::lock_guard<std::mutex> lock(mutex_);
    report_ = std::move(report);
}

// Called with the mutex held. Frames are numbered from 1. The byte list stops adding once its text
// reaches 24 characters, which lets in at most nine literal bytes, because eight bytes take 8 × 3
// − 1 = 23 characters.
void ReplayDevice::Depart(size_t byteInFrame, const std::string& what) {
    Departure d;
    d.frame = step_ + 1;
    d.byte = byteInFrame;
    if (step_ < steps_.size()) {
        const Step& s = steps_[step_];
        char at[32];
        std::snprintf(at, sizeof at, "%.3f s", static_cast<double>(s.micros) / 1e6);
        std::string head;
        for (const auto& p : s.host)
            for (size_t i = 0; i < p.bytes.size() && head.size() < 3 * 8; ++i)
                head += (head.empty() ? "" : " ") + Byte(p.bytes[i]).substr(2);
        d.text = port_ + ": the host's frame " + std::to_string(d.frame) + " of " +
                 std::to_string(steps_.size()) + " (recorded at " + at + ", " +
                 std::to_string(s.Length()) + " bytes, beginning " + head +
                 ") departs from the recording at byte " + std::to_string(byteInFrame) + ": " +
                 what;
    } else {
        d.text = port_ + ": the host sent a frame after the recording's last (" +
                 std::to_string(steps_.size()) + " frames): " + what;
    }
    departure_ = d;
}

void ReplayDevice::Answer(const Step& step, DeviceLink& link) {
    // Delays are scaled by pacePercent_: 200 ms at 50 % sleeps 100 ms, and a result of 0 does not
    // sleep at all.
    auto pause = [this](uint32_t ms) {
        const uint64_t paced =
            static_cast<uint64_t>(ms) * static_cast<uint64_t>(pacePercent_) / 100;
        if (paced > 0) std::this_thread::sleep_for(std::chrono::milliseconds(paced));
    };
    for (const Step::Reply& reply : step.replies) {
        pause(reply.delayMs);
        link.Send(reply.bytes.data(), reply.bytes.size());
    }
    if (step.unplugAfter) {
        pause(step.unplugDelayMs);
        // Only after the recording's last frame is the device pulled for good; at any earlier
        // frame the port comes back, so the host can go on with the steps after it.
        if (&step == &steps_.back())
            link.Unplug();
        else
            link.Reenumerate(300);
    }
}

// Tries each later step in turn. The search stops at the first passed-over step that had replies
// or an unplug, so only a run of unanswered steps can be skipped.
bool ReplayDevice::Resume(const std::vector<uint8_t>& sent) {
    // Only frames nothing answered may be passed over: a probe of another family that a host
    // with other memories asks in another order, or not at all.
    for (size_t next = step_ + 1; next < steps_.size(); ++next) {
        const Step& skipped = steps_[next - 1];
        if (!skipped.replies.empty() || skipped.unplugAfter) return false;
        const Step& candidate = steps_[next];
        size_t piece = 0, offset = 0, matched = 0;
        for (uint8_t b : sent) {
            // Matching stops at an elided piece. The candidate only wins when every byte sent so
            // far matched its literal start.
            if (piece >= candidate.host.size() || candidate.host[piece].elidedLength > 0 ||
                candidate.host[piece].bytes[offset] != b)
                break;
            ++matched;
            if (++offset == candidate.host[piece].bytes.size()) {
                ++piece;
                offset = 0;
            }
        }
        if (matched != sent.size()) continue;
        // Counts every step passed over, for Summary. The position continues inside the candidate,
        // which may already be completely matched.
        skipped_ += next - step_;
        step_ = next;
        piece_ = piece;
        offset_ = offset;
        inFrame_ = sent.size();
        return true;
    }
    return false;
}

// Processes one byte at a time. The state moves on to the next step before the mutex is released
// for the answer, and steps_ itself never changes, so the step reference stays valid meanwhile.
void ReplayDevice::Feed(const uint8_t* data, size_t size, DeviceLink& link) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (size_t i = 0; i < size; ++i) {
        if (departure_) return;
        if (step_ >= steps_.size()) {
            Depart(0, "it began " + Byte(data[i]));
        } else {
            const Step::Piece& piece = steps_[step_].host[piece_];
            if (piece.elidedLength == 0) {
                // The frame so far, together with this byte, is offered to a later unanswered step
                // before the byte counts as a departure.
                if (data[i] != piece.bytes[offset_]) {
                    std::vector<uint8_t> sent = frame_;
                    sent.push_back(data[i]);
                    if (!Resume(sent))
                        Depart(inFrame_, "recorded " + Byte(piece.bytes[offset_]) + ", sent " +
                                             Byte(data[i]));
                    else
                        frame_ = std::move(sent);
                } else {
                    ++inFrame_;
                    frame_.push_back(data[i]);
                    if (++offset_ == piece.bytes.size()) {
                        ++piece_;
                        offset_ = 0;
                    }
                }
            } else {
                body_.push_back(data[i]);
                ++inFrame_;
                // A body is judged only once all of its bytes have arrived. A departure there
                // points at the body's first byte, not at the last byte received.
                if (body_.size() == piece.elidedLength) {
                    const std::string sent = piece.anyBytes ? "" : Sha256::HexOf(body_);
                    body_.clear();
                    if (!piece.anyBytes && sent != piece.elidedSha256) {
                        Depart(inFrame_ - piece.elidedLength,
                               "the image body there (" + std::to_string(piece.elidedLength) +
                                   " bytes) is not the recorded one: SHA-256 " +
                                   piece.elidedSha256.substr(0, 16) + "... recorded, " +
                                   sent.substr(0, 16) + "... sent");
                    } else {
                        ++piece_;
                    }
                }
            }
            // Reached after a matching byte, a completed body, or a Resume that matched a whole
            // frame.
            if (!departure_ && piece_ == steps_[step_].host.size()) {
                const Step& step = steps_[step_];
                ++step_;
                piece_ = 0;
                offset_ = 0;
                inFrame_ = 0;
                frame_.clear();
                lock.unlock();
                Answer(step, link);
                lock.lock();
                continue;
            }
        }
        // The report runs without the mutex and at most once, because every later byte returns at
        // the departure check. Without a report callback, the loop returns at the next byte
        // instead.
        if (departure_ && report_) {
            const Departure d = *departure_;
            auto report = report_;
            lock.unlock();
            report(d);
            return;
        }
    }
}

std::optional<ReplayDevice::Departure> ReplayDevice::Departed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return departure_;
}

size_t ReplayDevice::FramesAnswered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return step_;
}

bool ReplayDevice::Complete() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Complete means every step was answered with no departure; a host that stops early yields
    // false.
    return !departure_ && step_ == steps_.size();
}

std::string ReplayDevice::Summary() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (departure_) return departure_->text;
    const std::string passed =
        skipped_ ? " (" + std::to_string(skipped_) + " that nothing had answered were not asked)"
                 : "";
    // The skipped steps are also counted among those that "came as recorded", since step_ passed
    // them.
    if (step_ == steps_.size())
        return port_ + ": every one of the recording's " + std::to_string(steps_.size()) +
               " frames came as recorded and was answered" + passed;
    return port_ + ": " + std::to_string(step_) + " of the recording's " +
           std::to_string(steps_.size()) + " frames came as recorded" + passed +
           "; the host sent no more";
}

}  // namespace kestrix::sim
