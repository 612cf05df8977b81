#include "core/workflows/UpgradePlan.h"

#include "core/packages/TextRules.h"
#include "core/packages/UpdateFile.h"

namespace kestrix {

namespace {

constexpr const char* kNoBatchUpgrades = "This device does not support batch upgrades!";
constexpr const char* kNoBatchUpgrade = "This device does not support batch upgrade!";

}  // namespace

UpgradePlan UpgradePlan::For(const DevTypeInfo& product, UpgradeWay way, FileKind file) {
    const bool relative = IsProgrammerRelative(product.DevType);
    const bool programmer = product.DevType == dev_type::kKora || relative;
    switch (way) {
        case UpgradeWay::Download:
            break;
        case UpgradeWay::Batch:
            // A relative's program goes in through its application's switch to the loader,
            // one handheld at a time; its data images are written like any other.
            if (relative && file == FileKind::Bin)
                return {ImageKind::Application, kNoBatchUpgrades};
            break;
        case UpgradeWay::MultiPort:
            if (relative) return {ImageKind::Application, kNoBatchUpgrade};
            // A listed image starts from its list's kind; the loader gives a programmer's
            // image its own.
            return {file == FileKind::Aut ? ImageKind::Data : ImageKind::Application, {}};
    }
    if (file == FileKind::Aut) return {ImageKind::Data, {}};
    return {programmer ? ImageKind::Programmer : ImageKind::Application, {}};
}

FileKind FileKindOfName(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && AsciiUpper(name.substr(dot)) == update_file::kAutExtension)
        return FileKind::Aut;
    return FileKind::Bin;
}

}  // namespace kestrix
