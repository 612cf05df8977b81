#include "gui/workflows/UpgradePQ310Dlg.h"

#include <QLineEdit>

#include "core/packages/ConfigHelper.h"
#include "core/packages/UpdateKind.h"

namespace kestrix {

CUpgradePQ310Dlg::CUpgradePQ310Dlg(QWidget* owner, PanelHost* host)
    : CFamilyUpgradePanel(kBackgroundId, dev_type::kPq310, kTimerWatch, owner, host) {
    AddButton(kCmdSelectBin, 378, 378, 376, 375, QRect(456, 141, 114, 29));
    AddButton(kCmdUpgradeBin, 263, 263, 265, 264, QRect(280, 182, 114, 29));
    m_editBin->setGeometry(72, 143, 368, 22);
    m_editAut->setGeometry(72, 375, 1, 1);
    m_editAut->hide();
    UpdateButtons();
}

QString CUpgradePQ310Dlg::RememberedPath(FileKind fileKind) {
    // One .bin path whichever of the products is shown; the page has no .AUT file.
    return fileKind == FileKind::Bin ? m_path : QString();
}

void CUpgradePQ310Dlg::RememberPath(FileKind fileKind, const QString& path) {
    if (fileKind == FileKind::Bin) m_path = path;
}

bool CUpgradePQ310Dlg::MatchDevice(const DevNameProbe& probe) {
    if (!probe.created || !probe.opened || !probe.NameRead()) return false;
    const DevTypeInfo found = CConfigHelper::GetInstance().GetDevTypeInfo(probe.name);
    if (IsKnownTypeMatch(found.DevType, m_record.DevType)) return true;
    if (IsProgrammerRelative(found.DevType)) {
        // The tool's own type is used from now on; the rest of the record stays the product's
        // until the next upgrade fetches the adopted type's record.
        m_record.DevType = found.DevType;
        m_productKind = found.DevType;
        return true;
    }
    return false;
}

ImageKind CUpgradePQ310Dlg::DownloadFileKind(FileKind) const {
    return m_productKind == dev_type::kPq310 ? ImageKind::Application : ImageKind::Programmer;
}

void CUpgradePQ310Dlg::OnWatchTimer() {
    RefreshDevice();
    emit DeviceStateSeen(m_port != -1);
}

}  // namespace kestrix
