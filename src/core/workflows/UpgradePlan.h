#pragma once

#include <string>
#include <string_view>

#include "core/packages/DevTypeInfo.h"
#include "core/packages/UpdateKind.h"

namespace kestrix {

// Which file the user upgrades with: a ".bin" or an ".AUT" image (chosen alone, or listed in a
// "bin.ini" / "aut.ini" list).
enum class FileKind { Bin, Aut };

// How the handhelds are upgraded: one alone (download), every one of the product with
// one image (batch), or every one with every image of a list (multi-port).
enum class UpgradeWay { Download, Batch, MultiPort };

// The one rule every front end asks before it opens a run: the kind of image the run starts
// from, or why the product cannot be upgraded that way, in the exact words the user is shown.
struct UpgradePlan {
    ImageKind kind = ImageKind::Application;
    std::string refusal;  // empty: the upgrade may go ahead

    bool Refused() const { return !refusal.empty(); }
    bool operator==(const UpgradePlan&) const = default;

    static UpgradePlan For(const DevTypeInfo& product, UpgradeWay way, FileKind file);
};

// The file kind of a listed image, by its extension (".AUT" in any case).
FileKind FileKindOfName(std::string_view name);

}  // namespace kestrix
