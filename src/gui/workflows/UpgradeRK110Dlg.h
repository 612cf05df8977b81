#pragma once

#include "gui/workflows/FamilyUpgradePanel.h"

namespace kestrix {

// The upgrade page of the RK110 family (RK110, RK115, RK140, RK145, RK160, PQ340, PQ380): one
// .bin and one .AUT file, each remembered per product.
class CUpgradeRK110Dlg : public CFamilyUpgradePanel {
    Q_OBJECT
  public:
    static constexpr int kBackgroundId = 314;
    static constexpr int kTimerWatch = 501;

    explicit CUpgradeRK110Dlg(QWidget* owner);

    // The remembered paths of the current product into the two edits.
    void ShowFilePaths() override;
};

}  // namespace kestrix
