/*
 * Implements the two readers: each copies or commits bytes at its tail but never past the buffer's
 * capacity, and the new-generation reader judges the frame again after every commit.
 */
#include "core/device/ReplyFraming.h"

#include <algorithm>
#include <cstring>

#include "core/device/FirstGenProtocol.h"
#include "core/device/NewGenProtocol.h"

namespace kestrix {

void FirstGenReplyReader::Commit(uint32_t n) {
    count_ += std::min(n, Room());
}

void FirstGenReplyReader::Feed(const uint8_t* data, size_t n) {
    const uint32_t take = static_cast<uint32_t>(std::min<size_t>(n, Room()));
    if (take) std::memcpy(Tail(), data, take);
    // Bytes beyond the capacity are dropped but remembered, so Overlong still reports the reply as
    // too long.
    if (take < n) cut_ = true;
    Commit(take);
}

bool FirstGenReplyReader::IsStatus(uint8_t status) const {
    return count_ == static_cast<uint32_t>(firstgen::kStatusReplyLength) && !cut_ &&
           buffer_[0] == firstgen::kReplyHead[0] && buffer_[1] == firstgen::kReplyHead[1] &&
           buffer_[2] == status;
}

NewGenFrameReader::State NewGenFrameReader::Commit(uint32_t n) {
    // Once Complete or Invalid, the reader is frozen and later bytes are ignored, so a following
    // frame is never merged in.
    if (state_ != State::NeedMore) return state_;
    received_ += std::min(n, Room());
    return state_ = Judge();
}

NewGenFrameReader::State NewGenFrameReader::Feed(const uint8_t* data, size_t n) {
    if (state_ != State::NeedMore) return state_;
    const uint32_t take = static_cast<uint32_t>(std::min<size_t>(n, Room()));
    if (take) std::memcpy(Tail(), data, take);
    return Commit(take);
}

NewGenFrameReader::State NewGenFrameReader::Judge() {
    // The header is checked once, when the seventh byte is in; a length field of 2 then gives an
    // expected length of 2 + kFrameOverhead.
    if (received_ >= 7 && !validated_) {
        if (buffer_[0] != newgen::kFrameHead[0] || buffer_[1] != newgen::kFrameHead[1] ||
            buffer_[newgen::kEchoOffset] != command_)
            return State::Invalid;
        validated_ = true;
        expected_ = newgen::Le16(buffer_ + newgen::kLengthOffset) +
                    static_cast<uint32_t>(newgen::kFrameOverhead);
    }
    return received_ >= expected_ ? State::Complete : State::NeedMore;
}

}  // namespace kestrix
