// Update-file checks on arbitrary bytes: the first byte picks the product and the loader
// rules, the second the file name, the rest is the file, checked from memory and read from
// disk by each loader (which must agree). Also feeds the whole input to the name
// classification, the device-list splitting and the update lists read from their folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "core/packages/TextRules.h"
#include "core/packages/UpdateFile.h"
#include "core/packages/UpdateKind.h"
#include "support/FakeRoot.h"

namespace {

using namespace kestrix;

struct ProductChoice {
    int32_t devType;
    const char* devName;
    int32_t usbType;
};

constexpr ProductChoice kProducts[] = {
    {1, "RK110", 0}, {8, "PQ310", 0},  {27, "PQ370", 0},   {11, "PQ380", 1},
    {7, "PQ340", 1}, {14, "RK160", 3}, {12, "KORA002", 2}, {13, "KORA003", 2},
    {34, "", 2},     {1, "RK110X", 0}, {5, "Tire9", 1},    {2, "RK120", 7},
};

// Names the file is saved under (they choose the update kind).
constexpr const char* kPaths[] = {"manager.bin", "sensor.AUT", "pkvdat.aut",
                                  "diag.bin",    "plain.bin",  "image"};

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t selector = data[0];
    const ProductChoice& choice = kProducts[selector % std::size(kProducts)];
    const char* path = kPaths[data[1] % std::size(kPaths)];
    const std::span<const uint8_t> file(data + 2, size - 2);

    UpdateLoadRequest request;
    request.product.DevType = choice.devType;
    request.product.DevName = choice.devName;
    request.product.USBType = static_cast<ProtocolKind>(choice.usbType);
    request.updateKind = (selector >> 4) & 1;
    const std::string reported = (selector & 0x20) ? "KORA003X" : "";
    request.programmerName = [&reported](const std::string&) { return reported; };

    static const fuzz::FakeRoot root;
    root.Clear();
    root.Write(path, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
    const std::string onDisk = (root.path() / path).string();

    const UpdateLoadRules rules[] = {UpdateLoadRules::BatchOrMultiPortRun(),
                                     UpdateLoadRules::MultiPortCheck(),
                                     UpdateLoadRules{nullptr, true, false}};
    for (const UpdateLoadRules& r : rules) {
        const UpdateLoadResult result = LoadUpdateImage(file, onDisk, request, r);
        const UpdateLoadResult read = LoadUpdateFile(onDisk, request, r);
        Check(read.error == result.error && read.image == result.image &&
              read.imageLength == result.imageLength && read.updateKind == result.updateKind);
        if (!result.ok()) {
            Check(result.image.empty());
            continue;
        }
        // A check alone reads no body: only the length it would send is known.
        if (r.checkOnly)
            Check(result.image.empty());
        else
            Check(result.image.size() == result.imageLength);
        Check(result.imageLength <= file.size());
        if (UsesModelHeader(request.product) && !file.empty()) {
            Check(result.imageLength + update_file::kModelHeaderSize == file.size());
        }
        if (UsesDeviceList(request.product)) Check(file.size() >= update_file::kTrailerSize);
        Check(result.updateKind >= 0 && result.updateKind <= update_kind::kPkvdatAut);
    }

    Check((ValidateFile(onDisk, request) == UpdateLoadError::None) ==
          LoadUpdateImage(file, onDisk, request, UpdateLoadRules::MultiPortCheck()).ok());

    // The same bytes as the folder's update lists.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (UpdateListKind kind : {UpdateListKind::Bin, UpdateListKind::Aut}) {
        root.Write(UpdateListFileName(kind), text);
        const auto parsed = ParseUpdateList(std::span(data, size), kind);
        Check(ReadUpdateList(root.path().string(), kind) == parsed);
        Check(ReadUpdateListEntries(root.path().string(), kind).size() >= parsed.size());
    }
    const int kind = ClassifyUpdateKind(text, -1);
    Check(kind == -1 || (kind >= update_kind::kManagerBin && kind <= update_kind::kPkvdatAut));
    size_t total = 0;
    const auto pieces = SplitString(text, update_file::kDeviceListSeparator);
    for (const std::string& piece : pieces) total += piece.size() + 1;
    Check(pieces.empty() ? text.empty() : total >= text.size());
    (void)PathHasExtensionText(text, update_file::kBinExtension);
    return 0;
}
