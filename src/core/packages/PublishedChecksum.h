#pragma once

#include <string>

namespace kestrix {

// The SHA-256 a maker ships beside an update file, in sha256sum's format ("<64 hex digits>
// <two blanks or a blank and '*'><name>"): "<file>.sha256" next to it (a lone digest is taken as
// the file's), or the file's line in "SHA256SUMS" in its folder. The update files carry no check
// of their own, so this is the only way a cut or altered file is caught before it is flashed.
struct PublishedChecksum {
    enum class Found {
        None,        // nothing beside the file names it: it is flashed as ever
        Digest,      // `hex` holds the digest, `source` where it came from
        Unreadable,  // a checksum file is there but gives no digest for the file: `problem`
    };
    Found found = Found::None;
    std::string hex;      // lower case
    std::string source;   // the checksum file's name ("fw.bin.sha256", "SHA256SUMS")
    std::string problem;  // why the checksum file gives no digest
};

PublishedChecksum FindPublishedChecksum(const std::string& path);

// A digest as the user typed it (--sha256): 64 hexadecimal digits in any case; empty if not.
std::string NormalizedSha256(const std::string& text);

}  // namespace kestrix
