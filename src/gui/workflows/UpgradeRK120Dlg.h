#pragma once

#include <QUrl>
#include <functional>
#include <memory>

#include "core/packages/DevTypeInfo.h"
#include "core/shell/LanguageConvertor.h"
#include "core/workflows/PrintReception.h"
#include "gui/workflows/FamilyUpgradePanel.h"

class QTextEdit;

namespace kestrix {

class CModeTab;
class CMyRichEdit;
class PrintLink;

// The page of the RK120 family (RK120, RK125, RK130, RK135, VN260). In upgrade mode it works
// as the RK110 page does, but skips the type check for a VN260 and traces the check. In print
// mode it listens on the handheld's port at 57600 baud and collects the reports the handheld
// prints, line by line, into a log view that can be copied, cleared, printed or handed to the
// desktop's text editor. While a report arrives the main window ignores the pointer.
class CUpgradeRK120Dlg : public CFamilyUpgradePanel {
    Q_OBJECT
  public:
    static constexpr int kBackgroundUpgrade = 316;
    static constexpr int kBackgroundPrint = 315;
    static constexpr int kTimerWatch = 500;  // in place of the family's 501
    enum Mode { kModeUpgrade = 0, kModePrint = 1 };
    // Commands of the mode tabs and the log view's tools; the log view's control id.
    static constexpr int kCmdToPrint = 145;
    static constexpr int kCmdToUpgrade = 146;
    static constexpr int kCmdCopy = 153;
    static constexpr int kCmdEdit = 154;
    static constexpr int kCmdClear = 155;
    static constexpr int kCmdPrint = 156;
    static constexpr int kLogView = 1009;
    // The product whose handheld is upgraded without asking it for its name.
    static constexpr int kDevTypeWithoutNameCheck = dev_type::kVn260;
    // The most lines the log view keeps; the oldest go first.
    static constexpr int kMaxLogLines = 10000;

    explicit CUpgradeRK120Dlg(QWidget* owner, PanelHost* host = nullptr);
    ~CUpgradeRK120Dlg() override;

    void ShowInArea(const QRect& area) override;
    void ReleasePort() override;
    void ReenterPrintMode() override;
    void OnDeviceChange() override;
    unsigned GetLastByteMark() const override { return m_reception.LastByteMark(); }

    // Runs a command as its button does.
    void OnCommand(int id) override;
    int GetMode() const { return m_mode; }
    CMyRichEdit* LogView() const { return m_log; }
    CModeTab* Tab(int id) const;
    const PrintLink& PrintPort() const { return *m_printPort; }
    const CPrintReception& Reception() const { return m_reception; }
    // The file the last Edit handed to the text editor.
    QString LastEditorFile() const { return m_editorFile; }

    // How Print and Edit reach the printer and the desktop (a test puts its own).
    std::function<bool(QWidget*, QTextEdit*)> m_printLog;
    std::function<bool(const QUrl&)> m_openFile;

  protected:
    void UpdateButtons() override;
    void OnWatchTimer() override;
    void OnRescanPort() override;
    bool SkipsTypeCheck() const override;
    void OnCheckStarted(int port) override;
    bool MatchDevice(const DevNameProbe& probe) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void ToPrintMode();
    void ToUpgradeMode();
    void AddUpgradeButtons();
    void AddPrintButtons();
    void RemovePrintButtons();
    void PlaceTabs();
    void ApplyModeControls();
    // Stops the print port, then opens it on the handheld's port when one is known.
    void RestartPrintPort();
    void OnByte(uint8_t byte);
    // Bytes the handheld sent while the window could not take them.
    void OnOverrun(size_t lost);
    void ShowWaitCursor();
    void RestoreCursor();
    void Copy();
    void Clear();
    void HandToEditor();
    void Print();

    int m_mode = kModeUpgrade;
    CLanguageConvertor m_convertor;
    CPrintReception m_reception;
    CMyRichEdit* m_log = nullptr;
    CModeTab* m_tabToPrint = nullptr;
    CModeTab* m_tabToUpgrade = nullptr;
    bool m_waitCursor = false;
    QString m_editorFile;
    // Last member: its monitor stops before anything it reports to goes.
    std::unique_ptr<PrintLink> m_printPort;
};

}  // namespace kestrix
