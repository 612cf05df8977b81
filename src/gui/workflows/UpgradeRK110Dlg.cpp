/*
 * Lays out the RK110 family page on the shared family panel: select and upgrade buttons for both
 * the .bin and .AUT files, and both path edits. It then calls UpdateButtons so the new buttons
 * match the panel's current state.
 */
#include "gui/workflows/UpgradeRK110Dlg.h"

#include <QLineEdit>

namespace kestrix {

CUpgradeRK110Dlg::CUpgradeRK110Dlg(QWidget* owner, PanelHost* host)
    : CFamilyUpgradePanel(kBackgroundId, dev_type::kRk110, kTimerWatch, owner, host) {
    // Each button takes its command id, four skin ids (normal, hover, pressed, disabled) and its
    // place. The select buttons use one image for both normal and hover.
    AddButton(kCmdSelectBin, 378, 378, 376, 375, QRect(456, 181, 114, 29));
    AddButton(kCmdUpgradeBin, 263, 263, 265, 264, QRect(280, 222, 114, 29));
    AddButton(kCmdUpgradeAut, 263, 263, 265, 264, QRect(280, 434, 114, 49));
    AddButton(kCmdSelectAut, 378, 378, 376, 375, QRect(456, 392, 114, 49));
    m_editBin->setGeometry(72, 183, 368, 22);
    m_editAut->setGeometry(72, 395, 368, 22);
    UpdateButtons();
}

}  // namespace kestrix
