/*
 * Holds the process-wide sink that captures go to and the per-port tap that feeds it. InstallSink
 * swaps the sink under a mutex and mirrors whether one exists in an atomic flag, so tap calls
 * check that flag first and take the lock only while a capture runs. A PortTap keeps the port's
 * name, family and baud under its own lock for open, close and hang-up events, and atomic body
 * fields that Sent turns into a BodySpan relative to the bytes sent.
 */
#include "core/device/CaptureTap.h"

#include <algorithm>
#include <chrono>

namespace kestrix::capture {

namespace {
std::atomic<bool> g_active{false};
std::mutex g_sinkMutex;  // g_sink; taken alone, briefly
std::shared_ptr<Sink> g_sink;
}  // namespace

void InstallSink(std::shared_ptr<Sink> sink) {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    g_sink = std::move(sink);
    g_active = g_sink != nullptr;
}

std::shared_ptr<Sink> CurrentSink() {
    // The relaxed check may briefly disagree with the sink; the locked read decides, and a null
    // result just skips the record.
    if (!g_active.load(std::memory_order_relaxed)) return nullptr;
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    return g_sink;
}

bool Active() {
    return g_active.load(std::memory_order_relaxed);
}

uint64_t Now() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void RecordPortEvent(const std::string& port, PortEvent event) {
    if (auto sink = CurrentSink()) sink->Event(Now(), port, event, {}, 0);
}

void PortTap::SetFamily(const std::string& family) {
    std::lock_guard<std::mutex> lock(mutex_);
    family_ = family;
}

std::string PortTap::Port(std::string* family, uint32_t* baud) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (family) *family = family_;
    if (baud) *baud = baud_;
    return port_;
}

void PortTap::Opened(const std::string& port, uint32_t baud) {
    std::string family;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        port_ = port;
        baud_ = baud;
        hungUp_ = false;
        family = family_;
    }
    if (auto sink = CurrentSink()) sink->Event(Now(), port, PortEvent::Open, family, baud);
}

void PortTap::Closed() {
    if (!Active()) return;
    std::string family;
    const std::string port = Port(&family, nullptr);
    // A tap that was never opened has no port name, so no close is recorded.
    if (port.empty()) return;
    if (auto sink = CurrentSink()) sink->Event(Now(), port, PortEvent::Close, family, 0);
}

void PortTap::HungUp() {
    if (!Active()) return;
    std::string port, family;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // hungUp_ limits the hang-up to one record per open; Opened resets it.
        if (hungUp_ || port_.empty()) return;
        hungUp_ = true;
        port = port_;
        family = family_;
    }
    if (auto sink = CurrentSink()) sink->Event(Now(), port, PortEvent::HangUp, family, 0);
}

void PortTap::Sent(const uint8_t* frame, uint32_t frameLength, uint32_t from, uint32_t n) {
    if (!Active() || n == 0) return;
    auto sink = CurrentSink();
    if (!sink) return;
    BodySpan span;
    // Only a frame of the marked length is tagged. Example: body at 10, length 100; sending from
    // 50 with n 80 gives begin 50 and end min(130, 110) = 110, so the span is {0, 60}.
    if (bodyLength_ > 0 && bodyFrame_ == frameLength) {
        // The part of the body that falls in frame[from, from + n).
        const uint32_t begin = std::max(from, bodyAt_.load());
        const uint32_t end = std::min(from + n, bodyAt_ + bodyLength_);
        if (begin < end) span = {begin - from, end - begin};
    }
    sink->Bytes(Now(), Port(nullptr, nullptr), true, frame + from, n, span);
}

void PortTap::Received(const uint8_t* data, uint32_t n) {
    if (!Active() || n == 0) return;
    if (auto sink = CurrentSink()) sink->Bytes(Now(), Port(nullptr, nullptr), false, data, n, {});
}

void PortTap::MarkBody(uint32_t frameLength, uint32_t at, uint32_t length) {
    // The length is zeroed first and set last, so a Sent that sees a nonzero length finds the
    // frame and offset already stored.
    bodyLength_ = 0;
    bodyFrame_ = frameLength;
    bodyAt_ = at;
    bodyLength_ = length;
}

void PortTap::ClearBody() {
    bodyLength_ = 0;
}

}  // namespace kestrix::capture
