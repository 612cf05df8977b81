#pragma once

// Cuts a fuzzer's input into pieces, as a link hands a reply over: the first bytes of the
// input choose the piece sizes, the rest is the stream.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrix::fuzz {

struct Split {
    std::vector<size_t> pieces;  // sizes, in order, summing to stream.size()
    const uint8_t* stream = nullptr;
    size_t size = 0;
};

// Takes `plan` bytes for the piece sizes (each 1..16, 0 meaning "the rest"), then the stream.
inline Split TakeSplit(const uint8_t*& data, size_t& size, size_t plan = 8) {
    Split split;
    const size_t planBytes = size < plan ? size : plan;
    std::vector<uint8_t> sizes(data, data + planBytes);
    data += planBytes;
    size -= planBytes;
    split.stream = data;
    split.size = size;
    size_t left = size;
    for (uint8_t s : sizes) {
        if (left == 0) break;
        size_t piece = s % 17;
        if (piece == 0 || piece > left) piece = left;
        split.pieces.push_back(piece);
        left -= piece;
    }
    if (left) split.pieces.push_back(left);
    return split;
}

}  // namespace kestrix::fuzz
