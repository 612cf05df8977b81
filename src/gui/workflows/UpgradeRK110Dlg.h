#pragma once

#include "gui/workflows/FamilyUpgradePanel.h"

namespace kestrix {

// The upgrade page of the RK110 family (RK110, RK115, RK140, RK145, RK160, PQ340, PQ380): one
// .bin and one .AUT file, each remembered per product. The family page as it is.
class CUpgradeRK110Dlg : public CFamilyUpgradePanel {
    Q_OBJECT
  public:
    static constexpr int kBackgroundId = 314;

    explicit CUpgradeRK110Dlg(QWidget* owner, PanelHost* host = nullptr);
};

}  // namespace kestrix
