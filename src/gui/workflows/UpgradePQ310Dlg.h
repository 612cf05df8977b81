#pragma once

#include "gui/workflows/FamilyUpgradePanel.h"

namespace kestrix {

// The upgrade page of the PQ310 tyre tool and the KORA programmer: one .bin file kept for both
// products. A connected tool of DevType 13, 27 or 34 is accepted in place of the product and
// its type adopted.
class CUpgradePQ310Dlg : public CFamilyUpgradePanel {
    Q_OBJECT
  public:
    static constexpr int kBackgroundId = 431;

    explicit CUpgradePQ310Dlg(QWidget* owner, PanelHost* host = nullptr);

  protected:
    QString RememberedPath(FileKind fileKind) override;
    void RememberPath(FileKind fileKind, const QString& path) override;
    bool MatchDevice(const DevNameProbe& probe) override;
    ImageKind DownloadFileKind(FileKind fileKind) const override;
    void OnWatchTimer() override;

  private:
    QString m_path;
};

}  // namespace kestrix
