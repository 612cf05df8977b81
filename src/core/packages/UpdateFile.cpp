#include "core/packages/UpdateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>

#include "core/packages/TextRules.h"
#include "core/shell/TraceLog.h"

namespace kestrix {

namespace {

using update_file::kDeviceListSize;
using update_file::kModelHeaderSize;
using update_file::kTrailerSize;

constexpr uint8_t kHeaderFill = 0x00;  // stored complemented, as 0xFF
constexpr size_t kMaxImageBytes = std::numeric_limits<int32_t>::max();

// Device-list entries that stand for the whole tyre-tool line, and the names they accept.
constexpr std::string_view kTyreToolEntries[] = {"PQ370", "PQ380", "PQ390"};
constexpr std::string_view kTyreToolNamePrefixes[] = {"PQ", "Tire", "ZVMS"};
// A programmer image listed for the older variant also fits the newer one.
constexpr std::string_view kProgrammerEntry = "KORA002";
constexpr std::string_view kProgrammerVariantPrefix = "KORA003";

constexpr const char* kTraceReadFile =
    "CDlgDownloadUniteDev::ReadFile [%s] devName[%s] usbType[%d] devType[%d]";
constexpr const char* kTraceOpenFailed = "CDlgDownloadUniteDev::ReadFile open [%s] failed";
constexpr const char* kTraceListEntry = "CDlgDownloadUniteDev::ReadFile iteType[%s]";

constexpr const char* kBinListFile = "bin.ini";
constexpr const char* kAutListFile = "aut.ini";
constexpr char kListLineEnd = '\n';
constexpr std::string_view kListTrimmed = "\r \t";
constexpr std::string_view kPathSeparators = "/\\";

bool HasDeviceObject(int32_t usbType) {
    return usbType >= usb_type::kFirstGeneration && usbType <= usb_type::kObd;
}

// Whether the device list accepts `name`; writes the record of each entry it tries.
bool DeviceListAccepts(const std::string& list, const std::string& name,
                       const UpdateLoadRules& rules) {
    for (const std::string& entry : SplitString(list, update_file::kDeviceListSeparator)) {
        if (rules.trace) rules.trace->Info(kTraceListEntry, entry.c_str());
        if (DeviceListEntryAccepts(entry, name, rules.programmerVariantRule)) return true;
    }
    return false;
}

UpdateLoadResult Failure(UpdateLoadError error) {
    UpdateLoadResult result;
    result.error = error;
    return result;
}

}  // namespace

bool UsesModelHeader(const DevTypeInfo& product) {
    return product.USBType == usb_type::kFirstGeneration;
}

bool UsesDeviceList(const DevTypeInfo& product) {
    return product.USBType == usb_type::kNewGeneration || product.USBType == usb_type::kObd ||
           IsProgrammerRelative(product.DevType);
}

std::string ModelHeaderName(std::span<const uint8_t, kModelHeaderSize> header) {
    std::string name;
    for (uint8_t stored : header) {
        const uint8_t c = static_cast<uint8_t>(~stored);
        if (c == kHeaderFill) break;
        name += static_cast<char>(c);
    }
    return name;
}

std::array<uint8_t, kModelHeaderSize> MakeModelHeader(std::string_view devName) {
    std::array<uint8_t, kModelHeaderSize> header;
    for (size_t i = 0; i < kModelHeaderSize; ++i) {
        const uint8_t c = i < devName.size() ? static_cast<uint8_t>(devName[i]) : kHeaderFill;
        header[i] = static_cast<uint8_t>(~c);
    }
    return header;
}

std::optional<std::string> DeviceListText(std::span<const uint8_t> file) {
    if (file.size() < kTrailerSize) return std::nullopt;
    const auto list = file.subspan(file.size() - kTrailerSize, kDeviceListSize);
    const auto end = std::find(list.begin(), list.end(), uint8_t{0});
    return std::string(list.begin(), end);
}

bool DeviceListEntryAccepts(std::string_view entry, std::string_view name,
                            bool programmerVariantRule) {
    if (EqualsIgnoringCase(entry, name)) return true;
    if (std::find(std::begin(kTyreToolEntries), std::end(kTyreToolEntries), entry) !=
        std::end(kTyreToolEntries)) {
        for (std::string_view prefix : kTyreToolNamePrefixes) {
            if (StartsWith(name, prefix)) return true;
        }
    }
    return programmerVariantRule && entry == kProgrammerEntry &&
           StartsWith(name, kProgrammerVariantPrefix);
}

UpdateLoadResult LoadUpdateImage(std::span<const uint8_t> file, std::string_view path,
                                 const UpdateLoadRequest& request, const UpdateLoadRules& rules) {
    const DevTypeInfo& product = request.product;
    if (!HasDeviceObject(product.USBType)) return Failure(UpdateLoadError::NoDeviceObject);
    if (file.size() > kMaxImageBytes) return Failure(UpdateLoadError::TooLarge);
    if (rules.strict && file.empty()) return Failure(UpdateLoadError::EmptyFile);

    UpdateLoadResult result;
    result.updateKind = request.updateKind;
    size_t start = 0;             // where the bytes to send begin
    size_t length = file.size();  // how many there are
    std::string nameToMatch;
    switch (product.USBType) {
        case usb_type::kFirstGeneration:
            if (file.size() >= kModelHeaderSize) {
                if (ModelHeaderName(file.first<kModelHeaderSize>()) != product.DevName) {
                    return Failure(UpdateLoadError::ModelHeaderMismatch);
                }
                start = kModelHeaderSize;
                length = file.size() - kModelHeaderSize;
            } else if (rules.strict) {
                return Failure(UpdateLoadError::ShortModelHeader);
            } else {
                start = file.size();  // the header read took what there was
            }
            // A programmer relative on this loader also lists its devices; the header has
            // already shown the file is for this product's name.
            nameToMatch = product.DevName;
            break;
        case usb_type::kNewGeneration:
        case usb_type::kObd:
            result.updateKind = ClassifyUpdateKind(path, result.updateKind);
            nameToMatch = product.DevName;
            break;
        case usb_type::kProgrammer:
            result.updateKind = update_kind::kProgrammer;
            if (request.programmerName) nameToMatch = request.programmerName(product.DevName);
            break;
    }

    if (UsesDeviceList(product)) {
        const std::optional<std::string> list = DeviceListText(file);
        if (!list) return Failure(UpdateLoadError::NoDeviceList);
        if (!DeviceListAccepts(*list, nameToMatch, rules)) {
            return Failure(UpdateLoadError::DeviceNotListed);
        }
    }

    if (file.size() - start < length) return Failure(UpdateLoadError::ShortImage);
    const auto body = file.subspan(start, length);
    try {
        result.image.assign(body.begin(), body.end());
    } catch (const std::bad_alloc&) {
        return Failure(UpdateLoadError::NoMemory);
    }
    return result;
}

UpdateLoadResult LoadUpdateFile(const std::string& path, const UpdateLoadRequest& request,
                                const UpdateLoadRules& rules) {
    const DevTypeInfo& product = request.product;
    if (rules.trace) {
        rules.trace->Info(kTraceReadFile, path.c_str(), product.DevName.c_str(), product.USBType,
                          product.DevType);
    }
    if (!HasDeviceObject(product.USBType)) return Failure(UpdateLoadError::NoDeviceObject);
    std::vector<uint8_t> bytes;
    const UpdateLoadError readError = ReadFileBytes(path, bytes);
    if (readError == UpdateLoadError::OpenFailed && rules.trace) {
        rules.trace->Info(kTraceOpenFailed, path.c_str());
    }
    if (readError != UpdateLoadError::None) return Failure(readError);
    return LoadUpdateImage(bytes, path, request, rules);
}

UpdateLoadResult ReadUpdateFile(const std::string& path, const UpdateLoadRequest& request,
                                CTraceLog* trace) {
    return LoadUpdateFile(
        path, request, UpdateLoadRules::DownloadDialog(trace ? *trace : CTraceLog::GetInstance()));
}

UpdateLoadResult LoadUpdateFile(const std::string& path, const UpdateLoadRequest& request) {
    return LoadUpdateFile(path, request, UpdateLoadRules::BatchOrMultiPortRun());
}

UpdateLoadError ValidateFile(const std::string& path, const UpdateLoadRequest& request) {
    return LoadUpdateFile(path, request, UpdateLoadRules::MultiPortCheck()).error;
}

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

bool PathHasExtensionText(std::string_view path, std::string_view upperExtension) {
    return AsciiUpper(path).find(upperExtension) != std::string::npos;
}

const char* UpdateListFileName(UpdateListKind kind) {
    return kind == UpdateListKind::Bin ? kBinListFile : kAutListFile;
}

std::vector<std::string> ParseUpdateList(std::span<const uint8_t> bytes, UpdateListKind kind,
                                         std::vector<SkippedListEntry>* skipped) {
    const std::string_view extension =
        kind == UpdateListKind::Bin ? update_file::kBinExtension : update_file::kAutExtension;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::vector<std::string> names;
    for (const std::string& line : SplitString(text, kListLineEnd)) {
        const size_t first = line.find_first_not_of(kListTrimmed);
        if (first == std::string::npos) continue;
        const size_t last = line.find_last_not_of(kListTrimmed);
        std::string name = line.substr(first, last - first + 1);
        const size_t dot = name.rfind('.');
        if (dot == std::string::npos || AsciiUpper(name.substr(dot)) != extension) {
            if (skipped) skipped->push_back({name, "not a " + std::string(extension) + " image"});
            continue;
        }
        if (name.find_first_of(kPathSeparators) != std::string::npos) {
            if (skipped) skipped->push_back({name, "has a folder part; list images by name, beside the list"});
            continue;
        }
        names.push_back(std::move(name));
    }
    return names;
}

std::vector<std::string> ReadUpdateList(const std::string& folder, UpdateListKind kind,
                                        std::vector<SkippedListEntry>* skipped) {
    std::string path = folder;
    if (!path.empty() && kPathSeparators.find(path.back()) == std::string_view::npos) path += '/';
    path += UpdateListFileName(kind);
    std::vector<uint8_t> bytes;
    if (ReadFileBytes(path, bytes) != UpdateLoadError::None) return {};
    return ParseUpdateList(bytes, kind, skipped);
}

UpdateLoadError ReadFileBytes(const std::string& path, std::vector<uint8_t>& out) {
    out.clear();
    // Non-blocking so that a FIFO in place of the file cannot hang the caller; a regular file
    // reads the same either way.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return UpdateLoadError::OpenFailed;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return UpdateLoadError::OpenFailed;
    if (static_cast<uint64_t>(st.st_size) > kMaxImageBytes) return UpdateLoadError::TooLarge;
    try {
        out.resize(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        return UpdateLoadError::NoMemory;
    }
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            out.clear();
            return UpdateLoadError::ReadFailed;
        }
        done += static_cast<size_t>(n);
    }
    return UpdateLoadError::None;
}

}  // namespace kestrix
