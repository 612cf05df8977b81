#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <memory>

#include "core/workflows/PortWatch.h"
#include "gui/controls/PanelBase.h"

class QLabel;

namespace kestrix {

class CSkinButtonEx;
class CBatchUpgradeDlg;
class CDlgUpdateDevProgress;
class CMailbox;

// The Auto Identify page: watches the USB serial ports, shows the connected product's name in
// the main window's header banner, and starts an upgrade of it from a ".bin" or ".AUT" image,
// or from the images a "bin.ini" / "aut.ini" lists.
//
// The port watch scans on its own thread and reaches the panel only by queued calls; the
// panel reads the watch's lists as copies taken under the watch's lock.
class CUpgradeDlgNew : public CPanelBase, private PortWatchObserver {
    Q_OBJECT
  public:
    static constexpr int kIdEditBin = 1013;
    static constexpr int kIdEditAut = 1015;
    static constexpr int kIdBrowseBin = 134;
    static constexpr int kIdBrowseAut = 135;
    static constexpr int kIdUpdateBin = 132;
    static constexpr int kIdUpdateAut = 133;
    static constexpr int kIdUpdateAllBin = 164;
    static constexpr int kIdUpdateAllAut = 165;
    static constexpr int kBackground = 314;
    static constexpr int kBackgroundProgrammer = 431;
    static constexpr const char* kNoDevice = "No Device Connect";

    // `watchDevices`: scan on device arrivals and removals as well as when asked.
    explicit CUpgradeDlgNew(QWidget* owner, PanelHost* host = nullptr, bool watchDevices = true);
    ~CUpgradeDlgNew() override;

    void ShowInArea(const QRect& area) override;
    void RefreshDevice() override;
    int GetBackgroundId() const override;

    // The actions of the buttons.
    void Browse(bool aut);
    void Update(bool aut);
    void UpdateAll(bool aut);
    static QString BrowseFilter(bool aut);
    // The page's banner under its heading: the product connected, its port, how many of it
    // are connected and so what Update opens.
    static QString BannerText(const PortWatch::Snapshot& view);
    QString Banner() const;
    QString Heading() const;

    // For the main window's tests and the screenshots.
    PortWatch& Watch() { return *m_watch; }
    QString StatusText() const { return m_statusText; }
    int Scans() const { return m_scans; }
    QLineEdit* Edit(bool aut) const { return aut ? m_editAut : m_editBin; }
    QPushButton* Button(int id) const;
    CBatchUpgradeDlg* BatchDialog() const;
    CDlgUpdateDevProgress* ProgressDialog() const;

  signals:
    // A scan's result has reached the panel (tests wait on it).
    void ScanShown();

  protected:
    void hideEvent(QHideEvent* event) override;

  private:
    void OnScanEnded() override;  // the watch thread
    void ShowScanResult();
    void RecomputeButtons();
    void ApplyBackground();
    void DrawStatusText();
    void Message(const QString& text);
    void FinishAction(QPushButton* button);
    void RunBatch(bool aut, const PortWatch::Snapshot& view, const QString& path);
    void OpenRunWindow(QDialog* dlg, PortWatch::RunHooks hooks, QPushButton* button);
    void RunDownload(bool aut, const PortWatch::Snapshot& view, const QString& path);

    std::unique_ptr<PortWatch> m_watch;
    std::shared_ptr<CMailbox> m_mailbox;
    PortWatch::Snapshot m_view;  // the last scan shown
    QString m_statusText = QString::fromLatin1(kNoDevice);
    QString m_pathBin;
    QString m_pathAut;
    QLabel* m_heading = nullptr;
    QLabel* m_banner = nullptr;
    QLineEdit* m_editBin = nullptr;
    QLineEdit* m_editAut = nullptr;
    CSkinButtonEx* m_browseBin = nullptr;
    CSkinButtonEx* m_browseAut = nullptr;
    CSkinButtonEx* m_updateBin = nullptr;
    CSkinButtonEx* m_updateAut = nullptr;
    QPushButton* m_updateAllBin = nullptr;
    QPushButton* m_updateAllAut = nullptr;
    QPointer<CBatchUpgradeDlg> m_batch;
    QPointer<CDlgUpdateDevProgress> m_progress;
    int m_scans = 0;
    // The action button whose work is under way (checks, then its window), or none.
    QPushButton* m_busy = nullptr;
};

}  // namespace kestrix
