#pragma once

#include <cstdint>
#include <optional>

namespace kestrix::test {

// Bytes this process has read through read-like calls so far (files, ports and pipes alike):
// a test shows that a file was not read by a difference far below its size. Empty where the
// system keeps no such count (Wine's reads stay at zero): such a test is skipped there.
std::optional<uint64_t> BytesReadSoFar();

}  // namespace kestrix::test
