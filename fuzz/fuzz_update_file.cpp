// Update-file checks on arbitrary bytes: the first byte picks the product and the loader
// rules, the second the file name, the rest is the file. Also feeds the whole input to the
// name classification and the device-list splitting.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "core/packages/TextRules.h"
#include "core/packages/UpdateFile.h"
#include "core/packages/UpdateKind.h"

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

constexpr const char* kPaths[] = {"/fw/manager.bin", "C:\\fw\\sensor.AUT", "pkvdat.aut",
                                  "diag.bin",        "plain.bin",          ""};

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
    request.product.USBType = choice.usbType;
    request.updateKind = (selector >> 4) & 1;
    const std::string reported = (selector & 0x20) ? "KORA003X" : "";
    request.programmerName = [&reported](const std::string&) { return reported; };

    const UpdateLoadRules rules[] = {UpdateLoadRules::BatchOrMultiPortRun(),
                                     UpdateLoadRules::MultiPortCheck(),
                                     UpdateLoadRules{nullptr, true, false}};
    for (const UpdateLoadRules& r : rules) {
        const UpdateLoadResult result = LoadUpdateImage(file, path, request, r);
        if (!result.ok()) {
            Check(result.image.empty());
            continue;
        }
        // A check alone reads no body: only the length it would send is known.
        if (r.checkOnly) Check(result.image.empty());
        else Check(result.image.size() == result.imageLength);
        Check(result.imageLength <= file.size());
        if (UsesModelHeader(request.product) && !file.empty()) {
            Check(result.imageLength + update_file::kModelHeaderSize == file.size());
        }
        if (UsesDeviceList(request.product)) Check(file.size() >= update_file::kTrailerSize);
        Check(result.updateKind >= 0 && result.updateKind <= update_kind::kPkvdatAut);
    }

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const int kind = ClassifyUpdateKind(text, -1);
    Check(kind == -1 || (kind >= update_kind::kManagerBin && kind <= update_kind::kPkvdatAut));
    size_t total = 0;
    const auto pieces = SplitString(text, update_file::kDeviceListSeparator);
    for (const std::string& piece : pieces) total += piece.size() + 1;
    Check(pieces.empty() ? text.empty() : total >= text.size());
    (void)PathHasExtensionText(text, update_file::kBinExtension);
    return 0;
}
