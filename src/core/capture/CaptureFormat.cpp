/*
 * Writes and reads the capture's JSON-lines text. HeaderLine, RecordLine and BytesLines turn a
 * header and records into lines, and CaptureFile::Parse turns those lines back into a Header and a
 * vector of Records. The byte records of one port are packed into "io" lines of compact pieces,
 * using "=" repeats and base64 digests for elided bodies, and ParseRun expands them again. One
 * Expansion counter, shared by every line of a Parse, bounds how many bytes the pieces may stand
 * for, per line and per file, so a small text cannot claim gigabytes. Read loads a regular file no
 * larger than kMaxFileSize and hands its text to Parse, and DescribeFile fills a header's
 * update-file fields.
 */
#include "core/capture/CaptureFormat.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "core/packages/Sha256.h"
#include "core/platform/FileSystem.h"

namespace kestrix::capture {

using Json = nlohmann::json;

namespace {

// Pairs each port event with its name in the file; EventName and EventFromName both search this
// one table, so writing and reading use the same names.
struct EventNameEntry {
    PortEvent event;
    const char* name;
};
constexpr EventNameEntry kEventNames[] = {{PortEvent::Open, "open"},
                                          {PortEvent::Close, "close"},
                                          {PortEvent::HangUp, "hangup"},
                                          {PortEvent::Arrival, "arrival"},
                                          {PortEvent::Removal, "removal"}};

// Compact output (indent -1, no ASCII escaping); with the replace handler, invalid UTF-8 becomes
// U+FFFD instead of making dump throw.
std::string Dump(const Json& j) {
    // Text from a device or a file name may hold any byte: replaced, never passed on raw.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// An event missing from the table gives "?", which EventFromName refuses when the line is read
// back, so Parse fails on it with "unknown kind".
const char* EventName(PortEvent event) {
    for (const auto& e : kEventNames)
        if (e.event == event) return e.name;
    return "?";
}

std::optional<PortEvent> EventFromName(const std::string& name) {
    for (const auto& e : kEventNames)
        if (name == e.name) return e.event;
    return std::nullopt;
}

// Each byte becomes two digits, high nibble first: 0xA5 gives "a5". The string is sized up front,
// so each position is written exactly once.
std::string Hex(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

// Accepts either case but needs an even length; out is resized before the digits are checked, so
// on false it holds the bytes decoded before the bad digit.
bool FromHex(const std::string& text, std::vector<uint8_t>& out) {
    if (text.size() % 2) return false;
    out.resize(text.size() / 2);
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < out.size(); ++i) {
        const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // For "0A", hi is 0 and lo is 10, giving the byte 0x0a.
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 without padding: digests take a third less room than in hex.
std::string Base64(const std::vector<uint8_t>& bytes) {
    // Bits are gathered eight at a time and emitted six at a time from the top. For a 32-byte
    // digest (256 bits) that makes 42 full characters with 4 bits left over.
    std::string out;
    uint32_t bits = 0;
    int held = 0;
    for (uint8_t b : bytes) {
        bits = bits << 8 | b;
        held += 8;
        while (held >= 6) {
            held -= 6;
            out += kBase64[(bits >> held) & 63];
        }
    }
    // The leftover bits are shifted up and padded with zeros into one last character, so the
    // 256-bit digest takes 43 characters and no '=' padding.
    if (held > 0) out += kBase64[(bits << (6 - held)) & 63];
    return out;
}

// Each character adds six bits, and a byte is emitted once eight are held; the fewer than eight
// bits left at the end are the zero padding Base64 added, and they are dropped. 43 characters give
// 258 bits: 32 bytes, with 2 bits dropped.
bool FromBase64(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    uint32_t bits = 0;
    int held = 0;
    for (char c : text) {
        const char* at = std::strchr(kBase64, c);
        // strchr also matches the array's terminating NUL, so a NUL character in the text is
        // refused separately.
        if (!at || c == '\0') return false;
        // The 32-bit word only needs its low bits: fewer than 14 bits are ever pending, so older
        // bits can shift out.
        bits = bits << 6 | static_cast<uint32_t>(at - kBase64);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<uint8_t>(bits >> held));
        }
    }
    return true;
}

}  // namespace

// Splits the run into lines of at most kPiecesPerLine pieces. Each line's "t" is its first
// record's time, so the first piece's delta is 0 and each later piece's delta is from the piece
// before it.
std::string BytesLines(const std::vector<Record>& run) {
    std::string out;
    for (size_t first = 0; first < run.size(); first += kPiecesPerLine) {
        const size_t last = std::min(run.size(), first + kPiecesPerLine);
        std::string pieces;
        uint64_t before = run[first].micros;
        // The last bytes written each way on this line (index 1 for to-device). They start empty
        // for each line, so "=" never refers across lines, just as ParseRun's own history starts
        // fresh on each line.
        const std::vector<uint8_t>* previous[2] = {nullptr, nullptr};
        const BodySpan* previousBody = nullptr;
        for (size_t i = first; i < last; ++i) {
            const Record& r = run[i];
            // A record stamped earlier than the one before gets delta 0 instead of wrapping the
            // unsigned subtraction.
            std::string piece = std::to_string(r.micros >= before ? r.micros - before : 0);
            before = r.micros;
            piece += r.toDevice ? '>' : '<';
            const std::vector<uint8_t>*& same = previous[r.toDevice ? 1 : 0];
            // Bytes equal to the previous piece the same way are written as "=": a repeated 6-byte
            // reply 5 µs later becomes "5<=" instead of "5<" and 12 hex digits.
            piece += same && *same == r.bytes ? "=" : Hex(r.bytes.data(), r.bytes.size());
            same = &r.bytes;
            if (r.body.length > 0) {
                // An elided body where the one before was: its digest alone.
                if (!(r.bodyElided && previousBody && previousBody->at == r.body.at &&
                      previousBody->length == r.body.length))
                    piece += "|" + std::to_string(r.body.at) + "|" + std::to_string(r.body.length);
                // Tracked for kept bodies too, as ParseRun does, so an elided body that follows a
                // kept one at the same place and length also omits its place.
                previousBody = &r.body;
                if (r.bodyElided) {
                    std::vector<uint8_t> digest;
                    // The record holds its digest in hex, as Prepare stores it; it is re-encoded
                    // here as 43 base64 characters instead of 64 hex digits.
                    FromHex(r.bodySha256, digest);
                    piece += "|" + Base64(digest);
                }
            }
            pieces += (pieces.empty() ? "" : " ") + piece;
        }
        // One JSON line per chunk, taking its port and time from the chunk's first record;
        // WriteBatch starts a new run whenever the port changes, so all pieces here share that
        // port.
        out += Dump(Json{{"t", run[first].micros},
                         {"port", run[first].port},
                         {"kind", "io"},
                         {"io", pieces}}) +
               "\n";
    }
    return out;
}

std::string HeaderLine(const Header& h) {
    Json j{{"kind", "header"},
           {"format", kFormatName},
           {"version", kFormatVersion},
           {"kestrix", h.kestrixVersion},
           {"catalogue", h.catalogueVersion},
           {"product", h.product},
           {"command", h.command},
           {"images", h.imagesKept ? "kept" : "elided"}};
    // The file object is written only when a name is set; Parse reads it only if present, so
    // otherwise the size stays 0 and the digest empty.
    if (!h.fileName.empty())
        j["file"] = {{"name", h.fileName}, {"size", h.fileSize}, {"sha256", h.fileSha256}};
    return Dump(j);
}

// Lost records carry no port, and only open events carry family, baud and the fixed "8N1" line.
// Byte records write their hex with any elided body already removed by Prepare, then the body's
// span and, when elided, its hex digest.
std::string RecordLine(const Record& r) {
    Json j{{"t", r.micros}};
    switch (r.kind) {
        case Record::Kind::Lost:
            j["kind"] = "lost";
            j["records"] = r.lostRecords;
            j["bytes"] = r.lostBytes;
            return Dump(j);
        case Record::Kind::Event:
            j["port"] = r.port;
            j["kind"] = EventName(r.event);
            if (r.event == PortEvent::Open) {
                j["family"] = r.family;
                j["baud"] = r.baud;
                j["line"] = "8N1";
            }
            return Dump(j);
        case Record::Kind::Bytes:
            j["port"] = r.port;
            j["kind"] = r.toDevice ? "tx" : "rx";
            j["hex"] = Hex(r.bytes.data(), r.bytes.size());
            if (r.body.length > 0) {
                Json body{{"at", r.body.at}, {"len", r.body.length}};
                if (r.bodyElided) body["sha256"] = r.bodySha256;
                j["body"] = body;
            }
            return Dump(j);
    }
    // Reached only for a kind outside the three cases; the caller then writes an empty line, which
    // Parse skips.
    return {};
}

namespace {

// A number the capture's writer never writes (negative, a fraction, 1e300, past its field's
// size): the line is refused as it would be for a field of the wrong type, never converted.
struct WrongField : std::exception {};

// A field's number (0 when it is absent), an unsigned integer no larger than `max`.
uint64_t Number(const Json& j, const char* key, uint64_t max) {
    const auto it = j.find(key);
    if (it == j.end()) return 0;
    uint64_t value = 0;
    // Both unsigned and non-negative signed JSON integers are taken. Floats, strings and negatives
    // throw WrongField, and Parse's catch turns that into a wrong-field error.
    if (it->is_number_unsigned())
        value = it->get<uint64_t>();
    else if (it->is_number_integer() && it->get<int64_t>() >= 0)
        value = static_cast<uint64_t>(it->get<int64_t>());
    else
        throw WrongField{};
    // With max UINT32_MAX, a baud of 4294967296 throws instead of being truncated by the caller's
    // cast.
    if (value > max) throw WrongField{};
    return value;
}

// A decimal number within a piece: digits only, no larger than `max`.
uint64_t Decimal(const std::string& text, uint64_t max) {
    // An empty delta (a piece such as ">aa") cannot reach here, because ParseRun needs a digit
    // before the direction; the check still stands for any other caller.
    if (text.empty()) throw WrongField{};
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') throw WrongField{};
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Overflow is tested before multiplying. With max 255, value 25 and digit 6, (255-6)/10 =
        // 24 < 25, so 256 is refused; with digit 5, (255-5)/10 = 25 is not below 25, so 255
        // passes.
        if (value > (max - digit) / 10) throw WrongField{};
        value = value * 10 + digit;
    }
    return value;
}

uint64_t Sum(uint64_t a, uint64_t b) {
    // Adds a piece's delta to the running time of its line; a total past 64 bits throws rather
    // than wrapping.
    if (b > UINT64_MAX - a) throw WrongField{};
    return a + b;
}

// What the records read so far stand for, against the line's and the file's limits.
struct Expansion {
    // Reset to 0 by Parse at each line.
    uint64_t line = 0;
    // Carried across every line of one Parse.
    uint64_t file = 0;
    // Set once by Parse from the text's size.
    uint64_t fileLimit = 0;

    // Counts a record of `n` bytes (an elided body counted at its length) before it is built;
    // false, with why, when it would pass a limit.
    bool Take(uint64_t n, std::string* why) {
        // The min keeps the subtraction from wrapping. With the 1 MiB line limit and 1,000,000
        // bytes already counted, only 48,576 remain, so a piece of 60,000 is refused.
        if (n > kMaxLineBytes - std::min(line, kMaxLineBytes)) {
            *why = "its pieces stand for more than " + std::to_string(kMaxLineBytes >> 20) +
                   " MiB of bytes, more than a capture's line holds";
            return false;
        }
        // A fileLimit of 20 MiB is reached after several lines of up to 1 MiB each; the first
        // record that would pass it fails the whole Parse.
        if (n > fileLimit - std::min(file, fileLimit)) {
            *why = "the pieces up to here stand for more than " + std::to_string(fileLimit >> 20) +
                   " MiB of bytes, more than a capture of this size holds";
            return false;
        }
        // Counted only once both checks pass, so a refused record adds nothing.
        line += n;
        file += n;
        return true;
    }
};

// The pieces of an "io" line, appended to `out`.
bool ParseRun(const Json& j, std::vector<Record>& out, Expansion& expansion, std::string* why) {
    if (!j.contains("io") || !j["io"].is_string()) {
        *why = "an io line without its pieces";
        return false;
    }
    // Starts as the line's time and becomes each piece's running time; an absent "t" starts at 0.
    uint64_t t = Number(j, "t", UINT64_MAX);
    const std::string port = j.value("port", "");
    // The line's previous piece each way, by its place in `out` (which grows meanwhile).
    constexpr size_t kNone = static_cast<size_t>(-1);
    size_t previous[2] = {kNone, kNone};
    // The last body on this line, for a piece that gives only a digest. It starts with length 0,
    // so a digest-only piece first on a line fails the span check below.
    BodySpan previousBody;
    const std::string all = j["io"].get<std::string>();
    // Splits on single spaces. Two spaces in a row give an empty piece, which the
    // time-and-direction check refuses; a trailing space ends the loop without one.
    for (size_t from = 0; from < all.size();) {
        size_t end = all.find(' ', from);
        if (end == std::string::npos) end = all.size();
        const std::string piece = all.substr(from, end - from);
        from = end + 1;
        const size_t way = piece.find_first_of("<>");
        // The piece must start with at least one digit, and its first non-digit must be the
        // direction: "45>00fc" splits at index 2 into delta 45, sent to the device.
        if (way == std::string::npos || way == 0 || piece.find_first_not_of("0123456789") != way) {
            *why = "a piece without its time and direction";
            return false;
        }
        Record r;
        r.kind = Record::Kind::Bytes;
        t = Sum(t, Decimal(piece.substr(0, way), UINT64_MAX));
        r.micros = t;
        r.port = port;
        r.toDevice = piece[way] == '>';
        std::vector<std::string> parts;
        // Splits what follows the direction on '|': "00fc|0|2048|3q2" gives four parts, a piece
        // with no bar gives one. With bar at npos, substr takes the rest of the piece.
        for (size_t at = way + 1;;) {
            const size_t bar = piece.find('|', at);
            parts.push_back(piece.substr(at, bar - at));
            if (bar == std::string::npos) break;
            at = bar + 1;
        }
        // A reference into previous, updated after the push below, so the next piece the same way
        // compares against this one.
        size_t& same = previous[r.toDevice ? 1 : 0];
        if (parts[0] == "=") {
            if (same == kNone) {
                *why = "a piece the same as none before it";
                return false;
            }
            // Counted before it is copied: a repeat costs a character and may stand for much.
            if (!expansion.Take(out[same].bytes.size(), why)) return false;
            r.bytes = out[same].bytes;
        } else if (!FromHex(parts[0], r.bytes)) {
            *why = "a piece whose bytes are not hexadecimal";
            return false;
        } else if (!expansion.Take(r.bytes.size(), why)) {
            return false;
        }
        // Index of the digest part: 1 when only a digest follows the bytes, 3 after "|at|len".
        size_t next = 1;
        if (parts.size() > 1) {
            if (parts.size() == 2) {
                // An elided body where the one before was: its digest alone.
                r.body = previousBody;
            } else if (parts.size() >= 3) {
                // The body's place and length within the whole frame, each bounded to 32 bits
                // before the cast.
                r.body.at = static_cast<uint32_t>(Decimal(parts[1], UINT32_MAX));
                r.body.length = static_cast<uint32_t>(Decimal(parts[2], UINT32_MAX));
                next = 3;
            } else {
                *why = "a body without its place";
                return false;
            }
            previousBody = r.body;
            if (parts.size() > next) {
                std::vector<uint8_t> digest;
                // The digest must decode to exactly 32 bytes, that is 43 characters. It is kept in
                // hex, the form Prepare and RecordLine use.
                if (!FromBase64(parts[next], digest) || digest.size() != 32) {
                    *why = "a body whose SHA-256 is not one";
                    return false;
                }
                r.bodyElided = true;
                r.bodySha256 = Hex(digest.data(), digest.size());
                // Whoever decodes it stands the body in at its length.
                if (!expansion.Take(r.body.length, why)) return false;
            }
            // With an elided body, the whole frame is the kept bytes plus the body. The span must
            // lie inside it, be non-empty and be at most kMaxBodyLength: 6 kept bytes and a body
            // of 2048 at 4 give a whole of 2054, and 4 + 2048 fits.
            const size_t whole = r.bytes.size() + (r.bodyElided ? r.body.length : 0);
            if (r.body.at > whole || r.body.length > whole - r.body.at || r.body.length == 0 ||
                r.body.length > kMaxBodyLength) {
                *why = "its body lies outside its bytes";
                return false;
            }
        }
        out.push_back(std::move(r));
        // An index, not a pointer, because out may reallocate as it grows.
        same = out.size() - 1;
    }
    return true;
}

// Reads one line other than an io line into r. Absent fields take defaults (t 0, empty port), and
// a "kind" that is not a string throws, which Parse catches.
bool ParseRecord(const Json& j, Record& r, Expansion& expansion, std::string* why) {
    const std::string kind = j.value("kind", "");
    r.micros = Number(j, "t", UINT64_MAX);
    r.port = j.value("port", "");
    if (kind == "lost") {
        r.kind = Record::Kind::Lost;
        r.lostRecords = Number(j, "records", UINT64_MAX);
        r.lostBytes = Number(j, "bytes", UINT64_MAX);
        return true;
    }
    if (kind == "tx" || kind == "rx") {
        r.kind = Record::Kind::Bytes;
        r.toDevice = kind == "tx";
        // A missing "hex" reads as "" and gives a record with no bytes.
        if (!FromHex(j.value("hex", ""), r.bytes)) {
            *why = "its hex is not hexadecimal";
            return false;
        }
        if (!expansion.Take(r.bytes.size(), why)) return false;
        // A "body" that is not an object is ignored as if absent.
        if (j.contains("body") && j["body"].is_object()) {
            const Json& b = j["body"];
            r.body.at = static_cast<uint32_t>(Number(b, "at", UINT32_MAX));
            r.body.length = static_cast<uint32_t>(Number(b, "len", UINT32_MAX));
            r.bodyElided = b.contains("sha256");
            r.bodySha256 = b.value("sha256", "");
            const size_t whole = r.bytes.size() + (r.bodyElided ? r.body.length : 0);
            if (r.body.at > whole || r.body.length > whole - r.body.at ||
                r.body.length > kMaxBodyLength) {
                *why = "its body lies outside its bytes";
                return false;
            }
            // Counted only after the span check, so the claimed length has already been held to
            // kMaxBodyLength.
            if (r.bodyElided && !expansion.Take(r.body.length, why)) return false;
        }
        return true;
    }
    // Family and baud are read for any event, though RecordLine writes them only for open events;
    // for the others they read as empty and 0.
    if (auto event = EventFromName(kind)) {
        r.kind = Record::Kind::Event;
        r.event = *event;
        r.family = j.value("family", "");
        r.baud = static_cast<uint32_t>(Number(j, "baud", UINT32_MAX));
        return true;
    }
    *why = "unknown kind";
    return false;
}

}  // namespace

// Lines are split on '\n' alone. A blank line is skipped but still counted, so error messages give
// the line's real number. The first non-blank line must be the header; each later one is either an
// io run or a single record.
std::optional<CaptureFile> CaptureFile::Parse(const std::string& text, std::string* error) {
    CaptureFile file;
    size_t lineNumber = 0;
    bool headerSeen = false;
    Expansion expansion;
    // A 1 MiB text may stand for 16 + 4 = 20 MiB of bytes. The size is capped at kMaxFileSize, so
    // the product stays well inside 64 bits.
    expansion.fileLimit =
        kMaxFileBytesFloor + kMaxFileBytesPerChar * std::min<uint64_t>(text.size(), kMaxFileSize);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        ++lineNumber;
        if (line.empty()) continue;
        auto fail = [&](const std::string& why) {
            if (error) *error = "line " + std::to_string(lineNumber) + ": " + why;
            return std::nullopt;
        };
        // Checked before JSON parsing, so an oversized line is never parsed.
        if (line.size() > kMaxLineLength) return fail("longer than a capture's line can be");
        // Parses without exceptions: bad JSON gives a discarded value instead of throwing.
        Json j = Json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) return fail("not a JSON object");
        expansion.line = 0;
        // Catches WrongField as well as the library's type errors from value() and get(), since
        // both are std::exception.
        try {
            if (!headerSeen) {
                if (j.value("kind", "") != "header" || j.value("format", "") != kFormatName)
                    return fail("not a Kestrix capture (no header)");
                // Any version other than kFormatVersion is refused; an absent one reads as 0.
                if (Number(j, "version", UINT32_MAX) != kFormatVersion)
                    return fail("a capture of another format version");
                Header& h = file.header;
                h.kestrixVersion = j.value("kestrix", "");
                h.catalogueVersion = j.value("catalogue", "");
                h.product = j.value("product", "");
                h.command = j.value("command", "");
                h.imagesKept = j.value("images", "") == "kept";
                if (j.contains("file") && j["file"].is_object()) {
                    h.fileName = j["file"].value("name", "");
                    h.fileSize = Number(j["file"], "size", UINT64_MAX);
                    h.fileSha256 = j["file"].value("sha256", "");
                }
                headerSeen = true;
                continue;
            }
            std::string why;
            if (j.value("kind", "") == "io") {
                if (!ParseRun(j, file.records, expansion, &why)) return fail(why);
                continue;
            }
            Record r;
            if (!ParseRecord(j, r, expansion, &why)) return fail(why);
            file.records.push_back(std::move(r));
        } catch (const std::exception&) {
            // A field of the wrong type, a number out of range.
            return fail("a field of the wrong type or size");
        }
    }
    // An empty text, or one of blank lines only, has no header and is refused.
    if (!headerSeen) {
        if (error) *error = "empty: no header";
        return std::nullopt;
    }
    return file;
}

std::optional<CaptureFile> CaptureFile::Read(const std::string& path, std::string* error) {
    platform::PlatformError e;
    auto file = platform::ReadOnlyFile::Open(path, &e);
    if (!file) {
        if (error) *error = e.context.empty() ? "cannot be read" : e.context;
        return std::nullopt;
    }
    // The size is checked before allocating, so a file over kMaxFileSize is refused unread.
    if (!file->IsRegular() || file->Size() > kMaxFileSize) {
        if (error)
            *error = file->IsRegular() ? "larger than a capture can be" : "not a regular file";
        return std::nullopt;
    }
    std::string text(static_cast<size_t>(file->Size()), '\0');
    // An empty file skips the read and reaches Parse as "", which refuses it for lack of a header.
    if (!text.empty() && !file->ReadAt(0, reinterpret_cast<uint8_t*>(text.data()), text.size())) {
        if (error) *error = "cannot be read";
        return std::nullopt;
    }
    return Parse(text, error);
}

std::vector<std::string> CaptureFile::Ports() const {
    std::vector<std::string> ports;
    std::unordered_set<std::string> seen;
    for (const Record& r : records)
        if (!r.port.empty() && seen.insert(r.port).second) ports.push_back(r.port);
    return ports;
}

// The name is cut after the last '/' or '\'. Name and size are set before hashing, so a read
// failure partway returns false with them already filled, and a file larger than hashUpTo returns
// true with the digest left empty.
bool DescribeFile(const std::string& path, Header& header, uint64_t hashUpTo) {
    platform::PlatformError e;
    auto file = platform::ReadOnlyFile::Open(path, &e);
    if (!file || !file->IsRegular()) return false;
    const size_t cut = path.find_last_of("/\\");
    header.fileName = cut == std::string::npos ? path : path.substr(cut + 1);
    header.fileSize = file->Size();
    header.fileSha256.clear();
    if (header.fileSize > hashUpTo) return true;
    Sha256 hash;
    // The file is read and hashed in 64 KiB pieces, never whole.
    std::vector<uint8_t> piece(64 * 1024);
    for (uint64_t at = 0; at < header.fileSize;) {
        const size_t n =
            static_cast<size_t>(std::min<uint64_t>(piece.size(), header.fileSize - at));
        if (!file->ReadAt(at, piece.data(), n)) return false;
        hash.Update({piece.data(), n});
        at += n;
    }
    header.fileSha256 = Sha256::Hex(hash.Final());
    return true;
}

}  // namespace kestrix::capture
