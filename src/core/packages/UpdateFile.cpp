/*
 * Reads and checks update images before they are flashed, and reads the bin.ini / aut.ini lists of
 * images in a folder. Load is the common core. Through an ImageSource, over memory or positioned
 * file reads, it refuses by size, checks the first-generation model header and/or the device-list
 * trailer against the product's name, and only then reads the body once into the image.
 * LoadUpdateFile adds opening a regular file and, after a successful Load, CheckChecksum, which
 * hashes the same open file against a given or published SHA-256. The public load variants differ
 * only in the UpdateLoadRules they pass, and MakeUpdateFile builds the layout that Load reads.
 */
#include "core/packages/UpdateFile.h"

#include <algorithm>
#include <limits>
#include <new>
#include <optional>

#include "core/packages/PublishedChecksum.h"
#include "core/packages/Sha256.h"
#include "core/packages/TextRules.h"
#include "core/platform/FileSystem.h"
#include "core/shell/TraceLog.h"

namespace kestrix {

namespace {

using update_file::kDeviceListSize;
using update_file::kModelHeaderSize;
using update_file::kTrailerSize;

// Each header byte is stored bitwise inverted; a name shorter than the header is padded with this
// byte, which appears in the file as 0xFF.
constexpr uint8_t kHeaderFill = 0x00;  // stored complemented, as 0xFF
// Ceiling on any file ReadFileBytes will hold, whatever limit the caller passes.
constexpr uint64_t kMaxFileBytes = std::numeric_limits<int32_t>::max();
// Transfer block sizes: 128 for programmers, 1024 for the PQ310 type, and 2048 for every other
// product.
constexpr uint32_t kProgrammerBlock = 128;
constexpr uint32_t kBlockDevType8 = 1024;
constexpr uint32_t kBlock = 2048;

// Device-list entries that stand for the whole tyre-tool line, and the names they accept.
constexpr std::string_view kTyreToolEntries[] = {"PQ370", "PQ380", "PQ390"};
// A tyre-tool entry accepts any name starting with one of these, compared case-sensitively.
constexpr std::string_view kTyreToolNamePrefixes[] = {"PQ", "Tire", "ZVMS"};
// A programmer image listed for the older variant also fits the newer one.
constexpr std::string_view kProgrammerEntry = "KORA002";
// Applied only when rules.programmerVariantRule is set; then the entry KORA002 also accepts names
// beginning with KORA003.
constexpr std::string_view kProgrammerVariantPrefix = "KORA003";

constexpr const char* kTraceReadFile =
    "CDlgDownloadUniteDev::ReadFile [%s] devName[%s] usbType[%d] devType[%d]";
constexpr const char* kTraceOpenFailed = "CDlgDownloadUniteDev::ReadFile open [%s] failed";
constexpr const char* kTraceListEntry = "CDlgDownloadUniteDev::ReadFile iteType[%s]";
constexpr const char* kTraceSha256 = "CDlgDownloadUniteDev::ReadFile SHA-256 [%s]";
// The hash reads 64 KiB at a time, so the file is never held whole for it.
constexpr size_t kHashChunk = 64 * 1024;

constexpr const char* kBinListFile = "bin.ini";
constexpr const char* kAutListFile = "aut.ini";
constexpr char kListLineEnd = '\n';
// Trimmed from both ends of each list line; the carriage return covers lists with CRLF line ends.
constexpr std::string_view kListTrimmed = "\r \t";
constexpr std::string_view kPathSeparators = "/\\";

// Whether the device list accepts `name`; writes the record of each entry it tries.
bool DeviceListAccepts(const std::string& list, const std::string& name,
                       const UpdateLoadRules& rules) {
    // The first accepting entry ends the search, so the entries after it are not traced.
    for (const std::string& entry : SplitString(list, update_file::kDeviceListSeparator)) {
        if (rules.trace) rules.trace->Info(kTraceListEntry, entry.c_str());
        if (DeviceListEntryAccepts(entry, name, rules.programmerVariantRule)) return true;
    }
    return false;
}

// Whether the handheld's answer could change what a device list accepts: only an entry of
// printable text can equal a name a handheld reports (an empty entry matches an empty name, so
// it counts too). A list of anything else is refused without asking the handheld.
bool ListMayNameAHandheld(const std::string& list) {
    for (const std::string& entry : SplitString(list, update_file::kDeviceListSeparator)) {
        // An entry with any control or non-ASCII byte cannot equal a reported name. An empty entry
        // passes all_of vacuously, so it counts.
        if (std::all_of(entry.begin(), entry.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }))
            return true;
    }
    return false;
}

// Only error is set; the result carries no image, length or digest.
UpdateLoadResult Failure(UpdateLoadError error) {
    UpdateLoadResult result;
    result.error = error;
    return result;
}

}  // namespace

// Only first-generation files carry the model header.
bool UsesModelHeader(const DevTypeInfo& product) {
    return product.USBType == ProtocolKind::FirstGeneration;
}

// New generation, OBD and every programmer relative carry the device-list trailer, so a
// first-generation programmer relative carries both a header and a trailer.
bool UsesDeviceList(const DevTypeInfo& product) {
    return product.USBType == ProtocolKind::NewGeneration || product.USBType == ProtocolKind::Obd ||
           IsProgrammerRelative(product.DevType);
}

// Undoes the inversion up to the first fill byte. A header with no fill byte gives all
// kModelHeaderSize bytes as the name.
std::string ModelHeaderName(std::span<const uint8_t, kModelHeaderSize> header) {
    std::string name;
    for (uint8_t stored : header) {
        const uint8_t c = static_cast<uint8_t>(~stored);
        if (c == kHeaderFill) break;
        name += static_cast<char>(c);
    }
    return name;
}

// Bytes of devName past kModelHeaderSize are dropped. For example, "PQ310" gives the inverted
// bytes of P, Q, 3, 1 and 0, then 0xFF for every remaining byte.
std::array<uint8_t, kModelHeaderSize> MakeModelHeader(std::string_view devName) {
    std::array<uint8_t, kModelHeaderSize> header;
    for (size_t i = 0; i < kModelHeaderSize; ++i) {
        const uint8_t c = i < devName.size() ? static_cast<uint8_t>(devName[i]) : kHeaderFill;
        header[i] = static_cast<uint8_t>(~c);
    }
    return header;
}

// The list is the first kDeviceListSize bytes of the trailer, up to its first zero byte. A file
// shorter than the trailer has none.
std::optional<std::string> DeviceListText(std::span<const uint8_t> file) {
    if (file.size() < kTrailerSize) return std::nullopt;
    const auto list = file.subspan(file.size() - kTrailerSize, kDeviceListSize);
    const auto end = std::find(list.begin(), list.end(), uint8_t{0});
    return std::string(list.begin(), end);
}

bool DeviceListEntryAccepts(std::string_view entry, std::string_view name,
                            bool programmerVariantRule) {
    // The exact match ignores ASCII case, but the tyre-tool and programmer rules below compare
    // case-sensitively.
    if (EqualsIgnoringCase(entry, name)) return true;
    // For example, the entry "PQ380" accepts "Tire-X" or "ZVMS1", while an entry "PQ310" accepts
    // only its own name through the match above.
    if (std::find(std::begin(kTyreToolEntries), std::end(kTyreToolEntries), entry) !=
        std::end(kTyreToolEntries)) {
        for (std::string_view prefix : kTyreToolNamePrefixes) {
            if (StartsWith(name, prefix)) return true;
        }
    }
    return programmerVariantRule && entry == kProgrammerEntry &&
           StartsWith(name, kProgrammerVariantPrefix);
}

namespace {

// Where a load reads: bytes in memory, or the file through positioned reads. The header and
// the device list are read on their own, so a file is checked before its body is read, and the
// body is read once, straight into the image.
class ImageSource {
  public:
    virtual ~ImageSource() = default;
    virtual uint64_t Size() const = 0;
    // Exactly `n` bytes at `offset`; false on a short read or an error of the system.
    virtual bool Read(uint64_t offset, size_t n, uint8_t* out) = 0;
};

class MemorySource : public ImageSource {
  public:
    explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint64_t Size() const override { return bytes_.size(); }
    // The two-step bound check never computes offset + n, so it cannot overflow; an offset equal
    // to the size allows only n == 0.
    bool Read(uint64_t offset, size_t n, uint8_t* out) override {
        if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), n, out);
        return true;
    }

  private:
    std::span<const uint8_t> bytes_;
};

class FileSource : public ImageSource {
  public:
    // Keeps a reference, so the ReadOnlyFile must outlive this source.
    explicit FileSource(const platform::ReadOnlyFile& file) : file_(file) {}
    uint64_t Size() const override { return file_.Size(); }
    bool Read(uint64_t offset, size_t n, uint8_t* out) override {
        return file_.ReadAt(offset, out, n);
    }

  private:
    const platform::ReadOnlyFile& file_;
};

// Opens a regular file for reading. Non-blocking so that a FIFO in place of the file cannot
// hang the caller; a regular file reads the same either way.
UpdateLoadError OpenRegularFile(const std::string& path,
                                std::optional<platform::ReadOnlyFile>& file) {
    // Folders, FIFOs and other non-regular files give OpenFailed, and file is left empty on any
    // failure.
    file = platform::ReadOnlyFile::Open(path, nullptr);
    if (!file || !file->IsRegular()) {
        file.reset();
        return UpdateLoadError::OpenFailed;
    }
    return UpdateLoadError::None;
}

// Checks run in this order: device object, size ceiling, empty file under strict rules, the
// protocol's own step, the device list, and only then the body. A refusal at any step returns
// before the body is read.
UpdateLoadResult Load(ImageSource& file, std::string_view path, const UpdateLoadRequest& request,
                      const UpdateLoadRules& rules) {
    const DevTypeInfo& product = request.product;
    if (!HasDeviceObject(product.USBType)) return Failure(UpdateLoadError::NoDeviceObject);
    const uint64_t size = file.Size();
    // Refused before anything is read: more than the loader can address.
    if (size > MaxFileBytes(product)) return Failure(UpdateLoadError::TooLarge);
    // Outside strict rules, an empty file goes on to the format checks.
    if (rules.strict && size == 0) return Failure(UpdateLoadError::EmptyFile);

    UpdateLoadResult result;
    result.updateKind = request.updateKind;
    uint64_t start = 0;      // where the bytes to send begin
    uint64_t length = size;  // how many there are
    std::string nameToMatch;
    switch (product.USBType) {
        case ProtocolKind::FirstGeneration:
            // When a header is present, its name must equal DevName exactly, and the body starts
            // after it.
            if (size >= kModelHeaderSize) {
                std::array<uint8_t, kModelHeaderSize> header{};
                if (!file.Read(0, header.size(), header.data()))
                    return Failure(UpdateLoadError::ReadFailed);
                if (ModelHeaderName(header) != product.DevName) {
                    return Failure(UpdateLoadError::ModelHeaderMismatch);
                }
                start = kModelHeaderSize;
                length = size - kModelHeaderSize;
            } else if (rules.strict) {
                return Failure(UpdateLoadError::ShortModelHeader);
            } else {
                // length stays size here, so the ShortImage check below refuses any non-empty file
                // shorter than the header. Only an empty file passes, with an empty image.
                start = size;  // the header read took what there was
            }
            // A programmer relative on this loader also lists its devices; the header has
            // already shown the file is for this product's name.
            nameToMatch = product.DevName;
            break;
        case ProtocolKind::NewGeneration:
        case ProtocolKind::Obd:
            result.updateKind = ClassifyUpdateKind(path, result.updateKind);
            nameToMatch = product.DevName;
            break;
        case ProtocolKind::Programmer:
            // The handheld's name is asked once the file has shown a device list that could
            // hold it: the question takes a port, and a wrong file must be refused at once.
            result.updateKind = update_kind::kProgrammer;
            break;
    }

    // For first generation, this step runs only for programmer relatives.
    if (UsesDeviceList(product)) {
        if (size < kTrailerSize) return Failure(UpdateLoadError::NoDeviceList);
        std::array<uint8_t, kDeviceListSize> list{};
        if (!file.Read(size - kTrailerSize, list.size(), list.data()))
            return Failure(UpdateLoadError::ReadFailed);
        const auto end = std::find(list.begin(), list.end(), uint8_t{0});
        const std::string entries(list.begin(), end);
        // The handheld is asked only when the list could name it. Otherwise nameToMatch stays
        // empty, which only an empty entry accepts.
        if (product.USBType == ProtocolKind::Programmer && request.programmerName &&
            ListMayNameAHandheld(entries)) {
            nameToMatch = request.programmerName(product.DevName);
        }
        if (!DeviceListAccepts(entries, nameToMatch, rules)) {
            return Failure(UpdateLoadError::DeviceNotListed);
        }
    }

    // A file with a header gives size - start == length, so this check refuses only the short
    // first-generation case above; for example, size 10 gives start 10, length 10 and 0 < 10.
    if (size - start < length) return Failure(UpdateLoadError::ShortImage);
    result.imageLength = length;
    // A check-only run stops after the format checks, with imageLength set but no image read.
    if (rules.checkOnly) return result;
    try {
        // resize can throw for a length the process cannot hold; that case becomes NoMemory
        // instead of an escaping exception.
        result.image.resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
        return Failure(UpdateLoadError::NoMemory);
    }
    if (!file.Read(start, result.image.size(), result.image.data()))
        return Failure(UpdateLoadError::ReadFailed);
    return result;
}

// The whole file hashed as it is read, from the same open file the image came from.
std::optional<std::string> HashSource(ImageSource& file) {
    Sha256 hash;
    std::vector<uint8_t> chunk(kHashChunk);
    for (uint64_t at = 0; at < file.Size();) {
        // The last chunk is shorter: a 100 000-byte file is read as 65 536 and then 34 464 bytes.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), file.Size() - at));
        if (!file.Read(at, n, chunk.data())) return std::nullopt;
        hash.Update({chunk.data(), n});
        at += n;
    }
    return Sha256::Hex(hash.Final());
}

// A file the wrapper checks accepted meets the SHA-256 given for it or published beside it.
UpdateLoadResult CheckChecksum(ImageSource& file, const std::string& path,
                               const UpdateLoadRequest& request, const UpdateLoadRules& rules,
                               UpdateLoadResult result) {
    // A digest given in the request takes precedence, and the files beside the update are then not
    // read.
    PublishedChecksum wanted;
    if (!request.expectedSha256.empty()) {
        wanted.found = PublishedChecksum::Found::Digest;
        wanted.hex = request.expectedSha256;
        wanted.source = "given";
    } else {
        wanted = FindPublishedChecksum(path);
    }
    // A checksum file that is present but gives no digest refuses the file as ChecksumMismatch,
    // with the checksum file's problem as the cause.
    if (wanted.found == PublishedChecksum::Found::Unreadable) {
        result.error = UpdateLoadError::ChecksumMismatch;
        result.checksumCause = wanted.problem;
        return result;
    }
    // With nothing to compare and no image wanted, hashing is skipped; every other case hashes, so
    // result.sha256 is filled.
    if (wanted.found == PublishedChecksum::Found::None && rules.checkOnly) return result;
    const std::optional<std::string> actual = HashSource(file);
    if (!actual) return Failure(UpdateLoadError::ReadFailed);
    result.sha256 = *actual;
    if (rules.trace) rules.trace->Info(kTraceSha256, actual->c_str());
    // On a mismatch the image is cleared, so nothing loaded is left to send.
    if (wanted.found == PublishedChecksum::Found::Digest && wanted.hex != *actual) {
        result.error = UpdateLoadError::ChecksumMismatch;
        result.image.clear();
        result.checksumCause =
            "its SHA-256 is not the one " +
            (request.expectedSha256.empty() ? "in " + wanted.source : std::string("given")) +
            ": the file is cut short or altered";
    }
    return result;
}

}  // namespace

uint32_t TransferBlockSize(const DevTypeInfo& product) {
    if (product.USBType == ProtocolKind::Programmer) return kProgrammerBlock;
    // Programmers use 128-byte blocks whatever their DevType; of the rest, only the PQ310 type
    // uses 1024.
    return product.DevType == dev_type::kPq310 ? kBlockDevType8 : kBlock;
}

uint32_t TransferBlockCount(uint32_t length, uint32_t blockSize) {
    // Rounds up: length 5000 with block 2048 gives 2 + 1 = 3 blocks, and length 0 gives 0.
    return length / blockSize + (length % blockSize ? 1 : 0);
}

uint64_t MaxImageBytes(const DevTypeInfo& product) {
    // Widened to 64 bits before multiplying, so the product cannot wrap in 32 bits.
    return static_cast<uint64_t>(update_file::kMaxBlocks) * TransferBlockSize(product);
}

uint64_t MaxFileBytes(const DevTypeInfo& product) {
    // The model header does not count against the image, so a first-generation file may be that
    // many bytes longer.
    return MaxImageBytes(product) + (UsesModelHeader(product) ? kModelHeaderSize : 0);
}

UpdateLoadResult LoadUpdateImage(std::span<const uint8_t> file, std::string_view path,
                                 const UpdateLoadRequest& request, const UpdateLoadRules& rules) {
    // Runs the format checks only; unlike LoadUpdateFile, no SHA-256 is checked.
    MemorySource source(file);
    return Load(source, path, request, rules);
}

UpdateLoadResult LoadUpdateFile(const std::string& path, const UpdateLoadRequest& request,
                                const UpdateLoadRules& rules) {
    const DevTypeInfo& product = request.product;
    if (rules.trace) {
        rules.trace->Info(kTraceReadFile, path.c_str(), product.DevName.c_str(),
                          ProtocolNumber(product.USBType), product.DevType);
    }
    // Checked before opening, so a product with no device object never touches the file.
    if (!HasDeviceObject(product.USBType)) return Failure(UpdateLoadError::NoDeviceObject);
    std::optional<platform::ReadOnlyFile> file;
    const UpdateLoadError openError = OpenRegularFile(path, file);
    if (openError == UpdateLoadError::OpenFailed && rules.trace) {
        rules.trace->Info(kTraceOpenFailed, path.c_str());
    }
    if (openError != UpdateLoadError::None) return Failure(openError);
    FileSource source(*file);
    UpdateLoadResult result = Load(source, path, request, rules);
    if (!result.ok()) return result;
    // The checksum is checked only after the format checks pass, on the same open file, so the
    // bytes hashed come from the file the image was read from.
    return CheckChecksum(source, path, request, rules, std::move(result));
}

UpdateLoadResult ReadUpdateFile(const std::string& path, const UpdateLoadRequest& request,
                                CTraceLog* trace) {
    // Without a trace given, records go to the process-wide log.
    return LoadUpdateFile(path, request,
                          UpdateLoadRules::SingleDevice(trace ? *trace : CTraceLog::GetInstance()));
}

UpdateLoadResult LoadUpdateFile(const std::string& path, const UpdateLoadRequest& request) {
    return LoadUpdateFile(path, request, UpdateLoadRules::BatchOrMultiPortRun());
}

// Returns only the error; the image and digest are dropped.
UpdateLoadError ValidateFile(const std::string& path, const UpdateLoadRequest& request) {
    return LoadUpdateFile(path, request, UpdateLoadRules::MultiPortCheck()).error;
}

// Builds the layout Load reads: the optional model header, the body, then a zero-filled trailer
// whose first bytes hold deviceList, cut at kDeviceListSize.
std::vector<uint8_t> MakeUpdateFile(const DevTypeInfo& product, std::span<const uint8_t> body,
                                    std::string_view deviceList) {
    std::vector<uint8_t> file;
    if (UsesModelHeader(product)) {
        const auto header = MakeModelHeader(product.DevName);
        file.assign(header.begin(), header.end());
    }
    file.insert(file.end(), body.begin(), body.end());
    if (UsesDeviceList(product)) {
        std::array<uint8_t, kTrailerSize> trailer{};
        std::copy_n(deviceList.begin(), std::min(deviceList.size(), kDeviceListSize),
                    trailer.begin());
        file.insert(file.end(), trailer.begin(), trailer.end());
    }
    return file;
}

// A substring test anywhere in the upper-cased path, not just at its end: "FW.BIN.BAK" contains
// ".BIN".
bool PathHasExtensionText(std::string_view path, std::string_view upperExtension) {
    return AsciiUpper(path).find(upperExtension) != std::string::npos;
}

const char* UpdateListFileName(UpdateListKind kind) {
    return kind == UpdateListKind::Bin ? kBinListFile : kAutListFile;
}

// Lines that are empty after trimming are skipped; the rest are kept in file order, duplicates
// included.
std::vector<std::string> ParseUpdateListEntries(std::span<const uint8_t> bytes) {
    // Lines are looked at in place: only the entries kept are copied out.
    std::string_view rest(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::vector<std::string> entries;
    while (!rest.empty()) {
        const size_t end = rest.find(kListLineEnd);
        std::string_view line = rest.substr(0, end);
        // A final line feed leaves rest empty, which ends the loop without another entry.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const size_t first = line.find_first_not_of(kListTrimmed);
        if (first == std::string_view::npos) continue;
        const size_t last = line.find_last_not_of(kListTrimmed);
        entries.emplace_back(line.substr(first, last - first + 1));
    }
    return entries;
}

// Only the text from the last dot counts, compared after upper-casing: "a.b.Bin" has the extension
// ".BIN", and a name with no dot never matches.
bool HasUpdateListExtension(std::string_view name, UpdateListKind kind) {
    const std::string_view extension =
        kind == UpdateListKind::Bin ? update_file::kBinExtension : update_file::kAutExtension;
    const size_t dot = name.rfind('.');
    return dot != std::string_view::npos && AsciiUpper(name.substr(dot)) == extension;
}

// Both '/' and '\\' count, so a path in either style is caught.
bool HasFolderPart(std::string_view name) {
    return name.find_first_of(kPathSeparators) != std::string_view::npos;
}

// Keeps only bare image names with the kind's extension; when skipped is given, each refused entry
// goes into it with a reason.
std::vector<std::string> ParseUpdateList(std::span<const uint8_t> bytes, UpdateListKind kind,
                                         std::vector<SkippedListEntry>* skipped) {
    const std::string_view extension =
        kind == UpdateListKind::Bin ? update_file::kBinExtension : update_file::kAutExtension;
    std::vector<std::string> names;
    for (std::string& name : ParseUpdateListEntries(bytes)) {
        if (!HasUpdateListExtension(name, kind)) {
            if (skipped) skipped->push_back({name, "not a " + std::string(extension) + " image"});
            continue;
        }
        if (HasFolderPart(name)) {
            if (skipped)
                skipped->push_back(
                    {name, "has a folder part; list images by name, beside the list"});
            continue;
        }
        names.push_back(std::move(name));
    }
    return names;
}

namespace {
UpdateLoadError ReadUpdateListBytes(const std::string& folder, UpdateListKind kind,
                                    std::vector<uint8_t>& bytes) {
    std::string path = folder;
    // A folder already ending in a separator gets none added, and an empty folder gives the bare
    // list name.
    if (!path.empty() && kPathSeparators.find(path.back()) == std::string_view::npos) path += '/';
    path += UpdateListFileName(kind);
    // A list names a few images; a huge file is no list and is not read at all.
    return ReadFileBytes(path, bytes, update_file::kMaxListBytes);
}
}  // namespace

std::vector<std::string> ReadUpdateList(const std::string& folder, UpdateListKind kind,
                                        std::vector<SkippedListEntry>* skipped,
                                        UpdateLoadError* error) {
    std::vector<uint8_t> bytes;
    const UpdateLoadError e = ReadUpdateListBytes(folder, kind, bytes);
    if (error) *error = e;
    // On any read error the list is empty and *error says why; an empty list with None means the
    // file named no usable image.
    if (e != UpdateLoadError::None) return {};
    return ParseUpdateList(bytes, kind, skipped);
}

std::vector<std::string> ReadUpdateListEntries(const std::string& folder, UpdateListKind kind,
                                               UpdateLoadError* error) {
    std::vector<uint8_t> bytes;
    const UpdateLoadError e = ReadUpdateListBytes(folder, kind, bytes);
    if (error) *error = e;
    if (e != UpdateLoadError::None) return {};
    // Unlike ReadUpdateList, the entries are not filtered by extension or folder part.
    return ParseUpdateListEntries(bytes);
}

// out is cleared first, so it is empty after every failure.
UpdateLoadError ReadFileBytes(const std::string& path, std::vector<uint8_t>& out,
                              uint64_t maxBytes) {
    out.clear();
    std::optional<platform::ReadOnlyFile> file;
    const UpdateLoadError openError = OpenRegularFile(path, file);
    if (openError != UpdateLoadError::None) return openError;
    const uint64_t size = file->Size();
    // The smaller of the caller's limit and the int32 ceiling applies.
    if (size > std::min(maxBytes, kMaxFileBytes)) return UpdateLoadError::TooLarge;
    try {
        out.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return UpdateLoadError::NoMemory;
    }
    FileSource source(*file);
    if (!source.Read(0, out.size(), out.data())) {
        out.clear();
        return UpdateLoadError::ReadFailed;
    }
    return UpdateLoadError::None;
}

}  // namespace kestrix
