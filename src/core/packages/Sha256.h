#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kestrix {

// SHA-256 (FIPS 180-4), fed in pieces of any size: update files are hashed as they are read,
// never held whole for it.
class Sha256 {
  public:
    using Digest = std::array<uint8_t, 32>;

    void Update(std::span<const uint8_t> bytes);
    // The digest of everything fed; the object is spent afterwards.
    Digest Final();

    // Lower-case hexadecimal, as sha256sum prints it.
    static std::string Hex(const Digest& digest);
    static std::string HexOf(std::span<const uint8_t> bytes);

  private:
    void Block(const uint8_t* block);

    std::array<uint32_t, 8> state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<uint8_t, 64> pending_{};
    size_t pendingSize_ = 0;
    uint64_t totalBytes_ = 0;
};

}  // namespace kestrix
