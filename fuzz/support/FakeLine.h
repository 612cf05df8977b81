#pragma once

// The handheld's side of a serial line, played from a fuzzer's input on virtual time: a list
// of pieces, each arriving a chosen gap after the one before it was taken (or after the start).
// A read takes every byte that has arrived by then, up to the room given, as a tty read does;
// a wait ends when the next piece is due or when the time asked for has passed.
//
// FakeLineDevice<Family> puts one in place of the port through the device classes' own
// transport hooks, so the family's real send, receive, retry and time-out code runs on it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "VirtualTime.h"

namespace kestrix::fuzz {

class FakeLine {
  public:
    // Each piece: one byte whose high nibble is the gap before it (in steps of 8 ms, 0..112;
    // 15: 8 ms, and the run's cancel comes with it) and whose low nibble its size (1..14 bytes,
    // then 64 or 512), then its bytes.
    FakeLine(const uint8_t* data, size_t size) {
        while (size > 0) {
            const uint8_t head = *data++;
            --size;
            static constexpr size_t kLong[] = {64, 512};
            const size_t code = head & 0x0F;
            const size_t want = code < 14 ? code + 1 : kLong[code - 14];
            const size_t take = std::min(want, size);
            if (take == 0) break;
            const uint32_t gapCode = head >> 4;
            const bool cancels = gapCode == 15;
            pieces_.push_back({cancels ? 8 : gapCode * 8, cancels, {data, data + take}});
            data += take;
            size -= take;
        }
        dueAt_ = VirtualNow() + (pieces_.empty() ? 0 : pieces_.front().gap);
    }

    // Writes succeed whole unless `shortBy` is set: then each write reports that many bytes
    // fewer (at least none), as a full driver queue does.
    uint32_t shortBy = 0;
    size_t written = 0;
    // Called when a piece that carries the cancel arrives.
    std::function<void()> onCancel;

    int Write(uint32_t length) {
        const uint32_t n = length > shortBy ? length - shortBy : 0;
        written += n;
        return static_cast<int>(n);
    }

    int Read(uint8_t* buffer, uint32_t max) {
        uint32_t got = 0;
        while (got < max && Arrived()) {
            Piece& front = pieces_.front();
            const size_t n = std::min<size_t>(max - got, front.bytes.size() - taken_);
            std::memcpy(buffer + got, front.bytes.data() + taken_, n);
            got += static_cast<uint32_t>(n);
            taken_ += n;
            if (taken_ == front.bytes.size()) Next();
        }
        return static_cast<int>(got);
    }

    // True when bytes are there, now or within `ms` (the clock moves to their arrival).
    bool Wait(uint32_t ms) {
        if (Arrived()) return true;
        if (!pieces_.empty() && dueAt_ - VirtualNow() <= ms) {
            AdvanceVirtualTime(dueAt_ - VirtualNow());
            return Arrived();
        }
        AdvanceVirtualTime(ms);
        return false;
    }

    bool Exhausted() const { return pieces_.empty(); }

  private:
    struct Piece {
        uint32_t gap;
        bool cancels;
        std::vector<uint8_t> bytes;
    };
    bool Arrived() {
        if (pieces_.empty() || static_cast<int32_t>(VirtualNow() - dueAt_) < 0) return false;
        if (pieces_.front().cancels && onCancel) {
            pieces_.front().cancels = false;
            onCancel();
        }
        return true;
    }
    void Next() {
        pieces_.pop_front();
        taken_ = 0;
        if (!pieces_.empty()) dueAt_ = VirtualNow() + pieces_.front().gap;
    }

    std::deque<Piece> pieces_;
    size_t taken_ = 0;
    uint32_t dueAt_ = 0;
};

// A device of the family `Family` whose port is `line`.
template <class Family>
class FakeLineDevice : public Family {
  public:
    explicit FakeLineDevice(FakeLine& line) : line_(line) {
        line_.onCancel = [this] { this->CancelRequested.Cancel(); };
    }
    ~FakeLineDevice() override { line_.onCancel = nullptr; }

  protected:
    int TransportWrite(const uint8_t*, uint32_t length) override { return line_.Write(length); }
    int TransportRead(uint8_t* buffer, uint32_t maxLength) override {
        return line_.Read(buffer, maxLength);
    }
    bool WaitForInput(uint32_t ms) override {
        if (this->Cancelled()) return false;
        return line_.Wait(ms);
    }

  private:
    FakeLine& line_;
};

}  // namespace kestrix::fuzz
