#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/packages/DevTypeInfo.h"
#include "core/packages/UpdateKind.h"

namespace kestrix {

class CTraceLog;

// Update files (".bin" and ".AUT") and the checks made before one is sent. The body of an image
// is opaque; only its wrapper is looked at, and which wrapper applies is decided by the product
// record, not by the file:
//
//   - USBType 0: a 5-byte model header, the product's DevName complemented byte by byte and
//     filled with 0xFF; it is stripped before sending.
//   - USBType 1 or 3, or DevType 13, 27 or 34: a 64-byte trailer whose first 16 bytes list the
//     device names the image is for, separated by "|"; it is sent with the image.
//   - USBType 2 outside DevType 13, 27, 34: no wrapper, the file is sent whole.
//
// This component loads and checks; it never talks to a device. The caller (the download,
// batch and multi-port workflows) then creates the device object with
// CProductFactory::Create(product.USBType), sets its UpdateKind to the result's `updateKind`
// and its DevType to the product's, and sends `image`.
namespace update_file {
inline constexpr size_t kModelHeaderSize = 5;
inline constexpr size_t kTrailerSize = 64;     // device list + 48 bytes the firmware defines
inline constexpr size_t kDeviceListSize = 16;  // at the start of the trailer
inline constexpr char kDeviceListSeparator = '|';
inline constexpr std::string_view kBinExtension = ".BIN";  // compared in upper case
inline constexpr std::string_view kAutExtension = ".AUT";
// Every loader numbers its blocks with 16 bits: an image of more blocks cannot be sent.
inline constexpr uint32_t kMaxBlocks = 65536;
// A "bin.ini" or "aut.ini" names a few images, one a line: a larger file is refused unread.
inline constexpr size_t kMaxListBytes = 64 * 1024;
}  // namespace update_file

// The blocks an image is sent in: 128 bytes for the programmer, 1024 for DevType 8, else 2048.
uint32_t TransferBlockSize(const DevTypeInfo& product);
uint32_t TransferBlockCount(uint32_t length, uint32_t blockSize);
// The largest image the product's loader can take (kMaxBlocks of its block size); a larger
// file is refused before it is read.
uint64_t MaxImageBytes(const DevTypeInfo& product);
// The largest update file of the product: its largest image and the wrapper around it.
uint64_t MaxFileBytes(const DevTypeInfo& product);

// Why a load failed; the workflows show their own text for every one of them.
enum class UpdateLoadError {
    None,
    NoDeviceObject,       // USBType outside 0..3: no protocol family would take the image
    OpenFailed,           // missing, unreadable or not a regular file
    TooLarge,             // more than the product's loader can take (MaxImageBytes)
    NoMemory,             // the image could not be held in memory
    ReadFailed,           // an error of the system while reading
    EmptyFile,            // multi-port check only
    ShortModelHeader,     // multi-port check only: fewer than 5 bytes for USBType 0
    ModelHeaderMismatch,  // the header does not spell the product's DevName
    NoDeviceList,         // shorter than the 64-byte trailer
    DeviceNotListed,      // no device-list entry accepts the name to match
    ShortImage,           // fewer bytes than the length to send (a 1 to 4 byte USBType 0 file)
    ChecksumMismatch,     // the SHA-256 published beside the file (or given) is not the file's
};

// What the panel hands the loader.
struct UpdateLoadRequest {
    DevTypeInfo product;  // DevType, DevName and USBType are used
    // The device object's UpdateKind before the load: for a new object the panel's file kind
    // (0 an application image, 1 a data image, 2 a programmer product's image).
    // Kept when the file name selects no kind.
    int updateKind = update_kind::kApplication;
    // USBType 2 only: finds the programmer (the device object's FindDevice with the given
    // DevName, then ClosePort) and returns the name it reported, or empty when none answered.
    // Called at most once, after the file was opened. Without it the name to match is empty.
    std::function<std::string(const std::string& devName)> programmerName;
    // The file's SHA-256 as the user gave it (NormalizedSha256); when empty, the one published
    // beside the file is checked, if there is one.
    std::string expectedSha256;
};

struct UpdateLoadResult {
    UpdateLoadError error = UpdateLoadError::None;
    std::vector<uint8_t> image;  // the bytes to send: model header stripped, trailer kept
    uint64_t imageLength = 0;    // their count (also when the rules only check)
    int updateKind = update_kind::kApplication;  // for the device object
    // The whole file's SHA-256 (lower-case hex) where it was read: every load that keeps the
    // image, and every load of a file with a checksum to meet. Empty otherwise.
    std::string sha256;
    // ChecksumMismatch: which check the file failed, in a few words.
    std::string checksumCause;

    bool ok() const { return error == UpdateLoadError::None; }
    int32_t length() const { return static_cast<int32_t>(imageLength); }
};

// How the workflows differ in loading.
struct UpdateLoadRules {
    CTraceLog* trace = nullptr;          // where the single-device load's records go; none if null
    bool programmerVariantRule = false;  // a list entry "KORA002" accepts names "KORA003..."
    bool strict = false;                 // the multi-port check: empty and short files fail
    bool checkOnly = false;              // the body is not read: only the wrapper is checked

    // The single-device run's load: records to `trace`, programmer-variant rule.
    static UpdateLoadRules SingleDevice(CTraceLog& trace) { return {&trace, true, false}; }
    // The batch loader and the multi-port run: silent, exact names only.
    static UpdateLoadRules BatchOrMultiPortRun() { return {nullptr, false, false}; }
    // The multi-port check of each listed file before the run begins.
    static UpdateLoadRules MultiPortCheck() { return {nullptr, true, true, true}; }
};

// The single-device run's load of `path` (trace records to `trace`, or to the process-wide log).
UpdateLoadResult ReadUpdateFile(const std::string& path, const UpdateLoadRequest& request,
                                CTraceLog* trace = nullptr);
// The batch and multi-port run loader.
UpdateLoadResult LoadUpdateFile(const std::string& path, const UpdateLoadRequest& request);
// The multi-port check: loads nothing the caller keeps; None when the file would be accepted.
UpdateLoadError ValidateFile(const std::string& path, const UpdateLoadRequest& request);

// Any of the three with explicit rules.
UpdateLoadResult LoadUpdateFile(const std::string& path, const UpdateLoadRequest& request,
                                const UpdateLoadRules& rules);
// The checks on a file already in memory; `path` only selects the UpdateKind.
UpdateLoadResult LoadUpdateImage(std::span<const uint8_t> file, std::string_view path,
                                 const UpdateLoadRequest& request, const UpdateLoadRules& rules);

// Which wrappers a product's files carry.
bool UsesModelHeader(const DevTypeInfo& product);
bool UsesDeviceList(const DevTypeInfo& product);

// The name a model header spells: the 5 bytes complemented, up to the first zero.
std::string ModelHeaderName(std::span<const uint8_t, update_file::kModelHeaderSize> header);
std::array<uint8_t, update_file::kModelHeaderSize> MakeModelHeader(std::string_view devName);
// The device-list text of a file (up to the first zero of its 16 bytes); none when the file is
// shorter than the trailer.
std::optional<std::string> DeviceListText(std::span<const uint8_t> file);
// Whether one device-list entry accepts `name`: equal ignoring case; one of "PQ370", "PQ380",
// "PQ390" for names starting "PQ", "Tire" or "ZVMS"; with the programmer-variant rule,
// "KORA002" for names starting "KORA003". Prefix tests are case-sensitive.
bool DeviceListEntryAccepts(std::string_view entry, std::string_view name,
                            bool programmerVariantRule);

// Builds a file for `product` around `body` (tests, the simulator, the demo): the model header
// when the product uses one, and when it uses a device list a trailer holding `deviceList`
// (cut to 16 bytes, zero-filled) followed by 48 zero bytes.
std::vector<uint8_t> MakeUpdateFile(const DevTypeInfo& product, std::span<const uint8_t> body,
                                    std::string_view deviceList);

// The panels' extension check: the upper-case path contains `upperExtension` (".BIN" or
// ".AUT") anywhere.
bool PathHasExtensionText(std::string_view path, std::string_view upperExtension);

// Update lists of the generic panel: "bin.ini" for ".bin" images, "aut.ini" for ".AUT" images,
// in the folder of the file the user picked.
enum class UpdateListKind { Bin, Aut };
const char* UpdateListFileName(UpdateListKind kind);
// The image names the list holds, in file order: lines trimmed of CR, blank and tab, empty
// lines dropped, and only names whose extension (after the last ".", upper-cased) is the
// list's. Names with a folder part are refused: every image lies beside the list. Each entry
// left out goes to `skipped` (when given) with the reason, so a front end can name it.
struct SkippedListEntry {
    std::string name;
    std::string reason;
};
std::vector<std::string> ParseUpdateList(std::span<const uint8_t> bytes, UpdateListKind kind,
                                         std::vector<SkippedListEntry>* skipped = nullptr);
// Reads the list of that kind from `folder`; empty when it is missing, unreadable or empty,
// and when it is larger than kMaxListBytes (then `error`, when given, says TooLarge).
std::vector<std::string> ReadUpdateList(const std::string& folder, UpdateListKind kind,
                                        std::vector<SkippedListEntry>* skipped = nullptr,
                                        UpdateLoadError* error = nullptr);
// Every entry as written (trimmed, empty lines dropped), refused ones included: the generic
// panel names a bad entry instead of leaving its image out unseen.
std::vector<std::string> ParseUpdateListEntries(std::span<const uint8_t> bytes);
std::vector<std::string> ReadUpdateListEntries(const std::string& folder, UpdateListKind kind,
                                               UpdateLoadError* error = nullptr);
// The entry's extension (after its last ".", upper-cased) is the list's.
bool HasUpdateListExtension(std::string_view name, UpdateListKind kind);
// The entry names a folder as well: images must lie beside their list.
bool HasFolderPart(std::string_view name);

// Reads a regular file whole (at most `maxBytes`, and never more than 2 GiB - 1; a larger file
// is refused unread). OpenFailed, TooLarge, NoMemory or ReadFailed on failure.
UpdateLoadError ReadFileBytes(const std::string& path, std::vector<uint8_t>& out,
                              uint64_t maxBytes = UINT64_MAX);

}  // namespace kestrix
