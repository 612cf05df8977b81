// New-generation reply frames (also the programmer's, and the OBD handheld's inside its
// messages) gathered from pieces of any size: the verdict and the frame must not depend on where
// the link cut the bytes, and nothing is written past the buffer.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/device/NewGenProtocol.h"
#include "core/device/ReplyFraming.h"
#include "support/FuzzSplit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrix;
    if (size < 2) return 0;
    const uint8_t command = data[0];
    // The host's buffer, or a small one to reach the frame-too-long path quickly.
    const uint32_t capacity = (data[1] & 1) ? newgen::kReplyBufferSize : 16 + data[1] % 48;
    data += 2;
    size -= 2;
    const fuzz::Split split = fuzz::TakeSplit(data, size);

    std::vector<uint8_t> whole(capacity), pieces(capacity);
    NewGenFrameReader one(whole.data(), capacity, command);
    const NewGenFrameReader::State verdict = one.Feed(split.stream, split.size);

    NewGenFrameReader many(pieces.data(), capacity, command);
    size_t at = 0;
    NewGenFrameReader::State state = NewGenFrameReader::State::NeedMore;
    for (size_t piece : split.pieces) {
        // A read brings what fits; what does not fit stays on the line.
        const size_t take = std::min<size_t>(piece, many.Room());
        if (take) std::memcpy(many.Tail(), split.stream + at, take);
        state = many.Commit(static_cast<uint32_t>(take));
        at += piece;
        if (state != NewGenFrameReader::State::NeedMore) break;
    }
    if (state != verdict) std::abort();
    if (verdict == NewGenFrameReader::State::Complete) {
        const uint32_t length = one.Length();
        if (length != many.Length() || length > capacity || length > split.size) std::abort();
        if (whole[0] != 0xAA || whole[1] != 0x55 || whole[newgen::kEchoOffset] != command)
            std::abort();
        if (length != newgen::Le16(whole.data() + newgen::kLengthOffset) + newgen::kFrameOverhead)
            std::abort();
        if (std::memcmp(whole.data(), pieces.data(), length) != 0) std::abort();
        if (std::memcmp(whole.data(), split.stream, length) != 0) std::abort();
    }
    if (verdict == NewGenFrameReader::State::Invalid && split.size < 7) std::abort();
    if (one.Overflows() && one.Received() != capacity) std::abort();
    return 0;
}
