#include "core/packages/PublishedChecksum.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

namespace kestrix {

namespace {

namespace fs = std::filesystem;

// A SHA-256 digest in hexadecimal: 32 bytes at two digits each.
constexpr size_t kDigestDigits = 64;
// A file's own checksum is a line; a folder's list may name many images. Anything larger is no
// checksum file a maker ships, and is not read whole.
constexpr uintmax_t kMaxOwnChecksumBytes = 4 * 1024;
constexpr uintmax_t kMaxChecksumListBytes = 1024 * 1024;
constexpr const char* kOwnSuffix = ".sha256";
constexpr const char* kListName = "SHA256SUMS";

struct Line {
    std::string hex;
    std::string name;  // empty for a lone digest
};

// Gives nothing for a line that is not a digest line, and the caller skips such lines. For
// example, "<64 hex digits>  ./fw.bin" gives the lower-case digest and the name "fw.bin".
std::optional<Line> ParseLine(std::string line) {
    // getline splits only at '\n', so in a file with CRLF line ends each line still carries its
    // '\r'.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < kDigestDigits) return std::nullopt;
    const std::string hex = NormalizedSha256(line.substr(0, kDigestDigits));
    if (hex.empty()) return std::nullopt;
    std::string rest = line.substr(kDigestDigits);
    // Only blanks or tabs after the digest make a lone digest, which the caller accepts only from
    // the file's own checksum file.
    if (rest.find_first_not_of(" \t") == std::string::npos) return Line{hex, {}};
    // "  name" (text mode) or " *name" (binary mode).
    if (rest.size() < 3 || rest[0] != ' ' || (rest[1] != ' ' && rest[1] != '*'))
        return std::nullopt;
    // Everything after the two-character marker is the name, spaces included.
    std::string name = rest.substr(2);
    // A leading "./" is dropped, so a line naming "./fw.bin" matches the file "fw.bin".
    if (name.rfind("./", 0) == 0) name.erase(0, 2);
    return Line{hex, name};
}

enum class Read { Missing, Text, TooLarge, Failed };

// A path whose status cannot be read counts as missing, so the search goes on. A folder or other
// non-regular file counts as failed. The size is checked before opening, so a file over the limit
// is never read.
Read ReadSmallFile(const fs::path& path, uintmax_t limit, std::string& text) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return Read::Missing;
    if (!fs::is_regular_file(status)) return Read::Failed;
    const uintmax_t size = fs::file_size(path, ec);
    if (ec) return Read::Failed;
    if (size > limit) return Read::TooLarge;
    std::ifstream in(path, std::ios::binary);
    if (!in) return Read::Failed;
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return Read::Text;
}

PublishedChecksum Unreadable(const std::string& source, const std::string& problem) {
    PublishedChecksum c;
    c.found = PublishedChecksum::Found::Unreadable;
    c.source = source;
    c.problem = problem;
    return c;
}

}  // namespace

std::string NormalizedSha256(const std::string& text) {
    if (text.size() != kDigestDigits) return {};
    std::string hex;
    // Any non-hex character, such as 'g' or a blank, gives the empty string. Letters are lowered
    // so that digests can be compared as plain strings.
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return hex;
}

PublishedChecksum FindPublishedChecksum(const std::string& path) {
    const fs::path file(path);
    const std::string name = file.filename().string();
    // The own checksum file's path is the full path plus ".sha256": "/x/fw.bin" gives
    // "/x/fw.bin.sha256", shown as "fw.bin.sha256".
    const std::string ownName = name + kOwnSuffix;
    struct Source {
        fs::path path;
        std::string shown;
        uintmax_t limit;
        bool own;
    };
    const Source sources[] = {
        {fs::path(path + kOwnSuffix), ownName, kMaxOwnChecksumBytes, true},
        {file.parent_path() / kListName, kListName, kMaxChecksumListBytes, false},
    };
    // The own file is tried first. A missing source is passed over, but one that is too large or
    // cannot be read ends the search without trying the next source.
    for (const Source& s : sources) {
        std::string text;
        switch (ReadSmallFile(s.path, s.limit, text)) {
            case Read::Missing:
                continue;
            case Read::TooLarge:
                return Unreadable(s.shown, s.shown + " is too large to be a checksum file");
            case Read::Failed:
                return Unreadable(s.shown, s.shown + " cannot be read");
            case Read::Text:
                break;
        }
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            const std::optional<Line> parsed = ParseLine(line);
            if (!parsed) continue;
            // A line matches by its exact, case-sensitive name, or as a lone digest in the own
            // file only. The first matching line wins.
            if (parsed->name == name || (s.own && parsed->name.empty())) {
                PublishedChecksum c;
                c.found = PublishedChecksum::Found::Digest;
                c.hex = parsed->hex;
                c.source = s.shown;
                return c;
            }
        }
        // A folder's list that does not name the file says nothing about it; the file's own
        // checksum file must.
        if (s.own) return Unreadable(s.shown, s.shown + " holds no SHA-256 for " + name);
    }
    // Found::None: neither file exists, or the folder's list does not name the file.
    return {};
}

}  // namespace kestrix
