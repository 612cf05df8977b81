#pragma once

#include <cstdint>

namespace kestrix::test {

// Bytes this process has read through read-like calls so far (files, ports and pipes alike):
// a test shows that a file was not read by a difference far below its size.
uint64_t BytesReadSoFar();

}  // namespace kestrix::test
