/*
 * Carries a simulated handheld's bytes with the timing of its link model. Serve runs on its own
 * thread: it reads the host's bytes, records them, counts frame heads, notes turnarounds and hands
 * the bytes to the device through Deliver, paced by the model. The device answers through Send on
 * that same thread. Unplug and Reenumerate only raise a flag, and Serve acts on it before its next
 * read. USB frames and latency ticks count from originUs_, which StartServing sets.
 */
#include "SimLink.h"

#include <algorithm>
#include <chrono>

namespace kestrix::sim {

namespace {

// How long the input must stay quiet before a device that asked for it is told.
// Long enough that one write of the host never looks like two, even on a loaded machine.
constexpr int kIdleMs = 10;

// The next slot for a packet in one direction: the first frame at or after now that has room.
int64_t NextPacketSlot(int64_t frameStart, int64_t& slotFrame, int& packetsInSlot, int perFrame) {
    // A slot never falls before the last used frame. If that frame already holds perFrame packets,
    // the next frame is used: with perFrame 1, two packets asked for at frame t go at t and
    // t+1000.
    if (frameStart < slotFrame) frameStart = slotFrame;
    if (frameStart == slotFrame && packetsInSlot >= perFrame) frameStart += 1000;
    if (frameStart != slotFrame) {
        slotFrame = frameStart;
        packetsInSlot = 0;
    }
    ++packetsInSlot;
    return frameStart;
}

}  // namespace

SimLink::SimLink(std::shared_ptr<SimDevice> device, Options options)
    : device_(std::move(device)), options_(std::move(options)) {}

// The steady clock keeps pacing unaffected by changes to the wall clock.
int64_t SimLink::NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool SimLink::ParseModel(const std::string& text, Model& out) {
    if (text == "wire")
        out = Model::Wire;
    else if (text == "usb-cdc")
        out = Model::UsbCdc;
    else if (text == "vcp")
        out = Model::Vcp;
    else
        return false;
    return true;
}

// Ten bits per byte: 64 bytes at 115200 baud take 640*1000000/115200 = 5555 us (integer division).
// UsbCdc and an unpaced Wire take no time.
int64_t SimLink::WireUs(size_t bytes) const {
    uint32_t baud = options_.baud;
    if (options_.model == Model::UsbCdc) return 0;
    if (options_.model == Model::Vcp && baud == 0) baud = 115200;
    if (baud == 0) return 0;
    return static_cast<int64_t>(bytes) * 10 * 1000000 / baud;
}

// Rounds up to a whole millisecond after the origin: 1500 us after it gives origin+2000 and 2000
// gives 2000. Times at or before the origin give the origin.
int64_t SimLink::FrameStartUs(int64_t us) const {
    const int64_t since = us - originUs_;
    return originUs_ + (since <= 0 ? 0 : (since + 999) / 1000 * 1000);
}

std::vector<int64_t> SimLink::Turnarounds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return turnarounds_;
}

std::vector<uint8_t> SimLink::Recorded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_;
}

SimLink::HostFrames SimLink::FramesFromHost() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hostFrames_;
}

void SimLink::SleepUntil(int64_t dueUs) {
    // Whole milliseconds on the stop event, the rest (under one) asleep: a stop is heard within
    // a millisecond, and a paced write is not rounded up to the next one.
    for (;;) {
        const int64_t left = dueUs - NowUs();
        if (left <= 0) return;
        if (left >= 1000) {
            if (stop_.Wait(static_cast<int>(left / 1000))) return;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(left));
        return;
    }
}

// Reset on every start, so frame and latency-tick boundaries restart from here.
void SimLink::StartServing() {
    stop_.Reset();
    originUs_ = nextInFrameUs_ = nextOutFrameUs_ = NowUs();
    thread_ = std::thread([this] { Serve(); });
}

void SimLink::StopServing() {
    stop_.Set();
    if (thread_.joinable()) thread_.join();
}

void SimLink::Transmit(const uint8_t* data, size_t size) {
    bytesOut_ += WriteToHost(data, size);
    lastOutUs_ = NowUs();
}

// Returns 0 when the host has sent nothing yet or no byte has gone out since its first one.
double SimLink::BusySeconds() const {
    const int64_t first = firstInUs_.load(), last = lastOutUs_.load();
    return first < 0 || last < first ? 0.0 : static_cast<double>(last - first) / 1e6;
}

void SimLink::Send(const uint8_t* data, size_t size) {
    // Nothing is written while unplugged or once an unplug is pending, even before Serve performs
    // it.
    if (size == 0 || !plugged_ || unplugRequested_) return;
    switch (options_.model) {
        case Model::Wire:
            // Taking the later of outDueUs_ and now queues back-to-back replies one after the
            // other instead of overlapping their wire time.
            outDueUs_ = std::max(outDueUs_, NowUs()) + WireUs(size);
            SleepUntil(outDueUs_);
            Transmit(data, size);
            break;
        case Model::UsbCdc:
            // Each 64-byte packet takes its own slot: 150 bytes with perFrame 1 go as 64, 64 and
            // 22 in three consecutive frames.
            for (size_t at = 0; at < size && !stop_.IsSet(); at += kUsbPacket) {
                const int64_t slot =
                    NextPacketSlot(FrameStartUs(NowUs()), nextOutFrameUs_, outFramePackets_,
                                   std::max(1, options_.packetsPerFrame));
                SleepUntil(slot);
                Transmit(data + at, std::min(kUsbPacket, size - at));
            }
            break;
        case Model::Vcp: {
            // The bytes cross the wire into the bridge one by one; full packets go at once, the
            // rest when the latency timer next expires.
            const int64_t start = std::max(outDueUs_, NowUs());
            for (size_t at = 0; at < size && !stop_.IsSet(); at += kVcpPayload) {
                const size_t n = std::min(kVcpPayload, size - at);
                // inBridge is when this chunk's last byte has crossed the wire. At 115200 baud a
                // 100-byte reply sends its first 62 bytes once they arrive (5381 us); the
                // remaining 38 arrive at 8680 us and wait for the next multiple of latencyMs after
                // the origin.
                const int64_t inBridge = start + WireUs(at + n);
                int64_t due = inBridge;
                if (n < kVcpPayload) {
                    const int64_t periodUs = std::max(1, options_.latencyMs) * int64_t{1000};
                    const int64_t since = inBridge - originUs_;
                    due = originUs_ + (since + periodUs - 1) / periodUs * periodUs;
                }
                SleepUntil(due);
                Transmit(data + at, n);
            }
            // The wire stays busy for the whole reply, whatever the bridge's packet timing.
            outDueUs_ = start + WireUs(size);
            break;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Marks the end of the reply, from which Serve measures the host's next turnaround.
    lastReplyUs_ = NowUs();
}

// Serial models feed a whole read at once after its wire time; UsbCdc feeds it in 64-byte packets,
// each in its own frame slot.
void SimLink::Deliver(const uint8_t* data, size_t size) {
    if (options_.model != Model::UsbCdc) {
        inDueUs_ = std::max(inDueUs_, NowUs()) + WireUs(size);
        SleepUntil(inDueUs_);
        if (!stop_.IsSet()) device_->Feed(data, size, *this);
        return;
    }
    for (size_t at = 0; at < size && !stop_.IsSet(); at += kUsbPacket) {
        const int64_t slot = NextPacketSlot(FrameStartUs(NowUs()), nextInFrameUs_, inFramePackets_,
                                            std::max(1, options_.packetsPerFrame));
        SleepUntil(slot);
        if (!stop_.IsSet()) device_->Feed(data + at, std::min(kUsbPacket, size - at), *this);
    }
}

// Prepending the last two bytes catches a head split across reads. Since two bytes are fewer than
// a head, no head is counted twice.
void SimLink::CountHeads(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(headCarry_, headCarry_ + headCarried_);
    bytes.insert(bytes.end(), data, data + size);
    for (size_t i = 0; i + 2 < bytes.size(); ++i) {
        if (bytes[i] != 0xAA || bytes[i + 1] != 0x55) continue;
        if (bytes[i + 2] == 0x00)
            ++hostFrames_.newGen;
        else if ((bytes[i + 2] & 0xF0) == 0xC0)
            ++hostFrames_.firstGen;
    }
    headCarried_ = std::min<size_t>(2, bytes.size());
    std::copy(bytes.end() - static_cast<long>(headCarried_), bytes.end(), headCarry_);
}

// Serve acts on the flag only after the current Feed returns.
void SimLink::Unplug() {
    unplugRequested_ = true;
}

void SimLink::Reenumerate(int downMs) {
    unplugRequested_ = true;
    reenumerateMs_ = downMs;
}

void SimLink::Serve() {
    std::vector<uint8_t> buffer(4096);
    bool pendingIdle = false;
    for (;;) {
        // Without a re-enumeration the loop ends and the port stays gone. Otherwise, after downMs
        // (a stop ends it), the device is reset and reconnected, and the pacing clocks and pending
        // reply time are cleared, so the down time counts neither as wire time nor as a
        // turnaround.
        if (unplugRequested_) {
            Disconnect();
            unplugRequested_ = false;
            if (reenumerateMs_ < 0) break;
            int downMs = reenumerateMs_;
            reenumerateMs_ = -1;
            if (stop_.Wait(downMs)) break;
            device_->Reset();
            std::string error;
            if (!Connect(&error)) break;
            inDueUs_ = outDueUs_ = 0;
            pendingIdle = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                lastReplyUs_ = -1;
            }
        }
        // Waits without limit unless the device wants idle; a quiet kIdleMs then returns 0 and
        // calls OnIdle once, until more bytes arrive.
        const int n = ReadFromHost(buffer.data(), buffer.size(), pendingIdle ? kIdleMs : -1);
        if (n < 0) break;
        if (n == 0) {
            pendingIdle = false;
            device_->OnIdle(*this);
            continue;
        }
        bytesIn_ += static_cast<uint64_t>(n);
        if (firstInUs_.load() < 0) firstInUs_ = NowUs();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Measured when the bytes are read, before Deliver paces them.
            if (lastReplyUs_ >= 0) turnarounds_.push_back(NowUs() - lastReplyUs_);
            lastReplyUs_ = -1;
            if (options_.recordInput)
                recorded_.insert(recorded_.end(), buffer.begin(), buffer.begin() + n);
            CountHeads(buffer.data(), static_cast<size_t>(n));
        }
        Deliver(buffer.data(), static_cast<size_t>(n));
        if (stop_.IsSet()) break;
        // Asked after each delivery, since whether an unfinished frame is pending depends on the
        // bytes just fed.
        pendingIdle = device_->WantsIdle();
    }
}

}  // namespace kestrix::sim
