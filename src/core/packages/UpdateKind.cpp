#include "core/packages/UpdateKind.h"

#include <string>

#include "core/packages/TextRules.h"
#include "core/shell/ModulePath.h"

namespace kestrix {

namespace {

constexpr size_t kExtensionChars = 4;
constexpr std::string_view kBin = ".bin";
constexpr std::string_view kAut = ".aut";

struct KindRule {
    std::string_view keyword;
    std::string_view extension;
    int kind;
};

// In the order they are tried; the first whose keyword and extension both match decides
// ("manager" before "diag", "pkvdat" before "sensor"). A resource-package ".bin" has no rule.
constexpr KindRule kKindRules[] = {
    {"manager", kBin, update_kind::kManagerBin}, {"manager", kAut, update_kind::kManagerAut},
    {"pkvdat", kAut, update_kind::kPkvdatAut},   {"sensor", kBin, update_kind::kSensorBin},
    {"sensor", kAut, update_kind::kSensorAut},   {"diag", kBin, update_kind::kDiagBin},
    {"diag", kAut, update_kind::kDiagAut},
};

}  // namespace

int ClassifyUpdateKind(std::string_view path, int current) {
    const std::string name = AsciiLower(FileNameOfPath(path));
    const std::string_view extension = std::string_view(name).substr(
        name.size() > kExtensionChars ? name.size() - kExtensionChars : 0);
    for (const KindRule& rule : kKindRules) {
        if (name.find(rule.keyword) != std::string::npos && extension == rule.extension) {
            return rule.kind;
        }
    }
    return current;
}

}  // namespace kestrix
