// First-generation replies gathered from pieces of any size: wherever a link cuts a reply,
// the reader must come to the same verdict as for the reply read in one piece, and never write
// past its buffer.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/device/FirstGenProtocol.h"
#include "core/device/ReplyFraming.h"
#include "support/FuzzSplit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrix;
    if (size < 1) return 0;
    // Status replies (6 of up to 32 bytes) or names (5 of 5).
    const bool name = data[0] & 1;
    ++data;
    --size;
    const uint32_t capacity = name ? firstgen::kNameReadMax : firstgen::kReplyBufferSize;
    const uint32_t wanted = name ? firstgen::kNameReadMax : firstgen::kStatusReplyLength;
    const fuzz::Split split = fuzz::TakeSplit(data, size);

    std::vector<uint8_t> whole(capacity), pieces(capacity);
    FirstGenReplyReader one(whole.data(), capacity, wanted);
    one.Feed(split.stream, split.size);

    FirstGenReplyReader many(pieces.data(), capacity, wanted);
    size_t at = 0;
    for (size_t piece : split.pieces) {
        // As the device reads: never more than there is room for, the rest stays on the line.
        const size_t room = many.Room();
        if (piece <= room) {
            std::memcpy(many.Tail(), split.stream + at, piece);
            many.Commit(static_cast<uint32_t>(piece));
        } else {
            many.Feed(split.stream + at, piece);
        }
        at += piece;
    }
    if (one.Count() != many.Count() || one.Complete() != many.Complete() ||
        one.Overlong() != many.Overlong() || whole != pieces)
        std::abort();
    for (uint8_t status = 0x80; status <= 0x84; ++status) {
        if (one.IsStatus(status) != many.IsStatus(status)) std::abort();
        if (one.IsStatus(status) && (one.Count() != 6 || whole[0] != 0xB4 || whole[2] != status))
            std::abort();
    }
    if (one.Count() > capacity || one.Count() != std::min<size_t>(split.size, capacity))
        std::abort();
    return 0;
}
