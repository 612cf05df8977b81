#pragma once

#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/packages/DevTypeInfo.h"
#include "core/workflows/NameProbe.h"
#include "core/workflows/UpgradePlan.h"
#include "gui/controls/PanelBase.h"
#include "gui/workflows/DlgDownloadUniteDev.h"

class QLineEdit;

namespace kestrix {

class CSkinButtonEx;
class CPortMonitor;
class CSafeDC;

// A family product is the same as the panel's only when the catalogue knows it: a name the
// catalogue lacks (DevType 0) never matches, not even a product the catalogue lacks too.
constexpr bool IsKnownTypeMatch(int32_t found, int32_t wanted) {
    return found != 0 && found == wanted;
}

// The upgrade page of a product family (RK110, RK120, PQ310): watches the USB serial ports,
// shows the port state in the main window's header, keeps the file paths, checks the connected
// handheld's type and runs the download dialog.
//
// Device work never runs on the window thread: the ports are listed by the host's port monitor,
// and the type check (the core's NameProbe: open the port, ask the name, once more after 1 s)
// runs on a worker whose answer is judged back on the window thread, in the order of checks of
// the page.
//
// A derived page builds its buttons (AddButton) and places the edits in its constructor, and
// overrides what differs:
// UpdateButtons, RememberedPath/RememberPath, MatchDevice, OnCheckStarted, SkipsTypeCheck,
// DownloadFileKind, OnPortsApplied, OnWatchTimer, OnCommand.
class CFamilyUpgradePanel : public CPanelBase {
    Q_OBJECT
  public:
    // Command and control ids of the page.
    static constexpr int kCmdUpgradeBin = 132;
    static constexpr int kCmdUpgradeAut = 133;
    static constexpr int kCmdSelectBin = 134;
    static constexpr int kCmdSelectAut = 135;
    static constexpr int kEditBin = 1013;
    static constexpr int kEditAut = 1015;
    // The port state strip and its digits.
    static constexpr int kBmpPortKnown = 360;
    static constexpr int kBmpPortNone = 361;
    static constexpr int kWatchPeriodMs = 3001;
    // The watch timer of the RK110 and PQ310 pages (the RK120 page has its own).
    static constexpr int kTimerWatch = 501;

    static constexpr const char* kTextMismatch =
        "The equipment type does not match. Please check the equipment, \nor power it down and "
        "then reconnect.";
    static constexpr const char* kTextFormat = "File format incorrect!";
    static constexpr const char* kTextWrongFile = "Wrong file!";

    CFamilyUpgradePanel(int backgroundId, int productKind, int watchTimerId, QWidget* owner,
                        PanelHost* host);
    ~CFamilyUpgradePanel() override;

    void SetProductKind(int kind) override;
    // The remembered paths of the current product into the two edits.
    void ShowFilePaths() override;
    void ShowInArea(const QRect& area) override;
    // Applies the last port listing (first port or none), draws the port state and the
    // buttons, and asks the port monitor for a fresh listing, which is applied when it comes.
    void RefreshDevice() override;
    void OnDeviceChange() override;

    // Draws the port state strip and the port number into the host's page picture.
    void DrawPortState(int bitmap);
    // Checks the handheld on `port` (its name against the catalogue) off the window thread;
    // `done` gets the verdict on the window thread. With `rescan`, the ports are listed first
    // and the first one is checked (DevNameProbe::port -1: none is plugged).
    void IsDevTypeMatch(int port, bool rescan, std::function<void(const DevNameProbe&, bool)> done);
    // Commands 132/133: check the handheld and the file, then run the download dialog.
    void UpgradeWith(FileKind fileKind);
    // Commands 134/135: the file-open dialog, then ChooseFile with the file picked.
    void SelectFile(FileKind fileKind);
    void ChooseFile(FileKind fileKind, const QString& path);

    // What the last upgrade handed the download dialog.
    struct DownloadRequest {
        DevTypeInfo record;
        std::optional<ImageKind> fileKind;
        QString path;
    };
    const DownloadRequest& LastDownload() const { return m_lastDownload; }

    int GetPort() const { return m_port; }
    const DevTypeInfo& GetRecord() const { return m_record; }
    QString BinPath() const { return m_binPath; }
    QString AutPath() const { return m_autPath; }
    bool IsChecking() const { return m_checking; }
    bool IsUpgrading() const { return m_upgrading; }
    CSkinButtonEx* Button(int id) const;
    QLineEdit* Edit(int id) const;

  signals:
    // A type check, a message or a download ended (tests and the demo wait on it).
    void UpgradeStepEnded();

  protected:
    virtual void UpdateButtons();
    // The remembered path of a file kind for the current product kind.
    virtual QString RememberedPath(FileKind fileKind);
    virtual void RememberPath(FileKind fileKind, const QString& path);
    // The answer of the handheld against the panel's record (window thread).
    virtual bool MatchDevice(const DevNameProbe& probe);
    // A type check starts on `port` (trace records).
    virtual void OnCheckStarted(int port) { Q_UNUSED(port); }
    virtual bool SkipsTypeCheck() const { return false; }
    // The file kind the download dialog gets for a button's file kind.
    virtual ImageKind DownloadFileKind(FileKind fileKind) const {
        return fileKind == FileKind::Aut ? ImageKind::Data : ImageKind::Application;
    }
    // A port listing was applied (m_port is current): a page that holds the port open itself
    // follows it here.
    virtual void OnPortsApplied() {}
    // Timer 501 (500) fired while the panel is active.
    virtual void OnWatchTimer();
    virtual void OnCommand(int id);

    CSkinButtonEx* AddButton(int id, int normal, int hover, int pressed, int disabled,
                             const QRect& place);
    void RemoveButton(int id);
    void ShowMessage(const QString& text);
    CSafeDC* OwnerImage() const;
    CPortMonitor* Monitor();
    void OnPanelTimer(int id) override;

    DevTypeInfo m_record;
    int m_port = -1;
    QString m_binPath;
    QString m_autPath;
    std::map<int, QString> m_binPaths;
    std::map<int, QString> m_autPaths;
    QLineEdit* m_editBin = nullptr;
    QLineEdit* m_editAut = nullptr;

  private:
    void ApplyPorts();
    void ContinueUpgrade(FileKind fileKind);
    void EndCheckBusy();
    // Stops a check in flight (see NameCheck::Abandon).
    void AbandonCheck();

    int m_watchTimerId;
    DownloadRequest m_lastDownload;
    bool m_checking = false;
    bool m_upgrading = false;
    std::map<int, CSkinButtonEx*> m_buttons;
    std::unique_ptr<CPortMonitor> m_ownMonitor;
    std::unique_ptr<NameCheck> m_check;
};

}  // namespace kestrix
