#pragma once

// How the host cuts replies out of the bytes a link hands over. A USB serial bridge delivers a
// reply in pieces of any size, and a piece may already hold the start of what follows, so the
// device classes feed whatever arrived into one of these readers and ask it whether a reply is
// complete. Neither reader touches a port: tests and fuzzers feed them from memory.

#include <cstddef>
#include <cstdint>

namespace kestrix {

// One first-generation reply: a fixed-length status reply (6 bytes) or a name of up to 5 bytes.
// The reply is complete once `wanted` bytes are in; bytes beyond that (up to the buffer's
// capacity) are still taken, so a reply that is too long can be told from a whole one.
class FirstGenReplyReader {
  public:
    FirstGenReplyReader(uint8_t* buffer, uint32_t capacity, uint32_t wanted)
        : buffer_(buffer), capacity_(capacity), wanted_(wanted < capacity ? wanted : capacity) {}

    // Where the next read goes, and how much it may bring.
    uint8_t* Tail() const { return buffer_ + count_; }
    uint32_t Room() const { return capacity_ - count_; }
    // `n` bytes were read into Tail().
    void Commit(uint32_t n);
    // Copies what arrived (cut at the capacity; what is cut still counts as too long).
    void Feed(const uint8_t* data, size_t n);

    uint32_t Count() const { return count_; }
    const uint8_t* Data() const { return buffer_; }
    bool Complete() const { return count_ >= wanted_; }
    // More than the wanted length arrived.
    bool Overlong() const { return count_ > wanted_ || cut_; }
    // Exactly a status reply B4 96 <status>, nothing more.
    bool IsStatus(uint8_t status) const;

  private:
    uint8_t* buffer_;
    uint32_t capacity_;
    uint32_t wanted_;
    uint32_t count_ = 0;
    bool cut_ = false;
};

// One new-generation reply frame AA 55 00 <n: 2> <status> <command> ... <sum: 4> 0D 0A. As the
// loader's receiver does, only bytes 0, 1 and 6 (the echoed command) are checked, and the
// length is taken from bytes 3 and 4; the frame ends n + 11 bytes after its start. Bytes after
// the frame's end (a second frame in the same read) are not part of it.
class NewGenFrameReader {
  public:
    enum class State { NeedMore, Complete, Invalid };

    NewGenFrameReader(uint8_t* buffer, uint32_t capacity, uint8_t expectedCommand)
        : buffer_(buffer), capacity_(capacity), command_(expectedCommand) {}

    uint8_t* Tail() const { return buffer_ + received_; }
    uint32_t Room() const { return capacity_ - received_; }
    State Commit(uint32_t n);
    State Feed(const uint8_t* data, size_t n);

    State state() const { return state_; }
    // The frame's length once complete.
    uint32_t Length() const { return expected_; }
    uint32_t Received() const { return received_; }
    // The frame announced is longer than the buffer: it can never complete here.
    bool Overflows() const { return state_ == State::NeedMore && received_ >= capacity_; }

  private:
    State Judge();

    uint8_t* buffer_;
    uint32_t capacity_;
    uint8_t command_;
    uint32_t received_ = 0;
    uint32_t expected_ = 13;  // an acknowledgement until the length is known
    bool validated_ = false;
    State state_ = State::NeedMore;
};

}  // namespace kestrix
