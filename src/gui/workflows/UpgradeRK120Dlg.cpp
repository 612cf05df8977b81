/*
 * Builds a two-mode page over the family upgrade panel. Upgrade mode keeps the family's select and
 * upgrade buttons and the two path edits. Print mode swaps them for four log tools and shows a
 * read-only log. It also opens a PrintLink on the handheld's port, whose byte feed calls OnByte;
 * OnByte runs each byte through m_reception and appends every finished line to the log. The watch
 * timer ends a reception once a tick passes with the span unchanged. Each mode switch resets
 * m_port to -1 and refreshes the device before the print port is started or stopped.
 */
#include "gui/workflows/UpgradeRK120Dlg.h"

#include <QApplication>
#include <QLineEdit>
#include <QPainter>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

#include "core/packages/ConfigHelper.h"
#include "core/shell/TraceLog.h"
#include "core/workflows/PrintLink.h"
#include "gui/controls/MyRichEdit.h"
#include "gui/controls/Notice.h"
#include "gui/controls/SkinButtonEx.h"
#include "gui/workflows/EditorHandOver.h"
#include "gui/workflows/ModeTab.h"
#include "gui/workflows/PortMonitor.h"
#include "gui/workflows/PrintLog.h"
#include "gui/workflows/SerialByteFeed.h"

namespace kestrix {

namespace {

// The tabs keep their places whatever the mode: Upgrade first, Printout under it. The tab of
// the mode on show is painted in its place; the other one is the button leading to it.
constexpr QRect kUpgradeTabPlace(2, 31, 72, 40);
// Directly under the Upgrade tab: 31 + 40 = 71.
constexpr QRect kPrintTabPlace(2, 71, 72, 40);
constexpr QRect kLogPlace(90, 45, 513, 425);
// The .bin button's row, redrawn when the buttons change.
constexpr QRect kBinRow(QPoint(285, 209), QPoint(398, 237));

// Shared by the tab buttons and by the tab that paintEvent draws for the mode on show.
const QString kUpgradeCaption = QStringLiteral("Upgrade");
const QString kPrintCaption = QStringLiteral("Printout");

// The skin ids come in the order AddButton takes them; all tools share kToolTop, kToolWidth and
// kToolHeight.
struct ToolButton {
    int id;
    int normal, hover, pressed, disabled;
    int left;
    const char* tip;
};
// Lefts step by 40 while each tool is 35 wide, so a 5-pixel gap separates neighbours: 200, 240,
// 280, 320.
constexpr ToolButton kTools[] = {
    {CUpgradeRK120Dlg::kCmdPrint, 396, 395, 394, 393, 200, "Print"},
    {CUpgradeRK120Dlg::kCmdClear, 400, 399, 398, 397, 240, "Clear"},
    {CUpgradeRK120Dlg::kCmdCopy, 404, 403, 402, 401, 280, "Copy all"},
    {CUpgradeRK120Dlg::kCmdEdit, 408, 407, 406, 405, 320, "Open in text editor"},
};
constexpr int kToolTop = 4, kToolWidth = 35, kToolHeight = 17;

}  // namespace

// Members are built in declaration order: m_convertor comes before m_reception, which holds it,
// and m_printPort is built last and destroyed first.
CUpgradeRK120Dlg::CUpgradeRK120Dlg(QWidget* owner, PanelHost* host)
    : CFamilyUpgradePanel(kBackgroundUpgrade, dev_type::kRk110, kTimerWatch, owner, host),
      m_printLog(PrintLog),
      m_openFile(OpenWithDesktop),
      m_reception(m_convertor),
      // The feed is the page's child: it goes after the link, whose monitor hands it the bytes.
      m_printPort(std::make_unique<PrintLink>(
          (new CSerialByteFeed([this](uint8_t byte, uint32_t) { OnByte(byte); }, this,
                               [this](size_t lost) { OnOverrun(lost); }))
              ->Sink())) {
    // The page starts in upgrade mode, so only the upgrade buttons exist at first.
    AddUpgradeButtons();
    m_editBin->setGeometry(129, 200, 316, 22);
    m_editAut->setGeometry(129, 398, 316, 22);

    // Created hidden; ApplyModeControls shows it only in print mode.
    m_log = new CMyRichEdit(this);
    m_log->setObjectName(QStringLiteral("edit%1").arg(kLogView));
    m_log->setReadOnly(true);
    m_log->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_log->setFrameShape(QFrame::NoFrame);
    m_log->document()->setDocumentMargin(8);
    m_log->setLineWrapMode(QTextEdit::WidgetWidth);
    // A handheld that never stops printing costs the oldest lines, never more memory.
    m_log->document()->setMaximumBlockCount(kMaxLogLines);
    // The TypeWriter hint makes Qt fall back to a monospace font when this family is missing, so
    // the report's columns stay aligned.
    QFont logFont(QStringLiteral("DejaVu Sans Mono"));
    logFont.setStyleHint(QFont::TypeWriter);
    logFont.setPixelSize(13);
    m_log->setFont(logFont);
    m_log->setPlaceholderText(
        QStringLiteral("Reports the handheld prints appear here. Connect it by USB and print "
                       "from its menu."));
    m_log->setGeometry(kLogPlace);
    m_log->hide();

    // Each tab button leads to the other mode, and its click runs through OnCommand just as the
    // tool buttons do.
    m_tabToPrint = new CModeTab(kPrintCaption, this);
    m_tabToUpgrade = new CModeTab(kUpgradeCaption, this);
    connect(m_tabToPrint, &QPushButton::clicked, this, [this] { OnCommand(kCmdToPrint); });
    connect(m_tabToUpgrade, &QPushButton::clicked, this, [this] { OnCommand(kCmdToUpgrade); });
    m_tabToPrint->setToolTip(QStringLiteral("Show the reports the handheld prints"));
    m_tabToUpgrade->setToolTip(QStringLiteral("Upgrade the handheld's firmware"));
    PlaceTabs();
    ApplyModeControls();
    UpdateButtons();
    // A port listed while the page shows print mode is opened at once, not only at the next
    // tick.
    connect(Monitor(), &CPortMonitor::PortsListed, this, [this] {
        // Skips the listing when the page is hidden, in upgrade mode, without a port, or when the
        // link is already open, so an open link is never restarted here.
        if (IsActive() && m_mode == kModePrint && m_port != -1 && !m_printPort->IsOpen()) {
            m_printPort->Start(m_port);
        }
    });
}

// Stops the link before any member goes, and drops the wait cursor so a page destroyed in the
// middle of a report does not leave the pointer busy.
CUpgradeRK120Dlg::~CUpgradeRK120Dlg() {
    m_printPort->Stop();
    RestoreCursor();
}

// Any other id gives nullptr.
CModeTab* CUpgradeRK120Dlg::Tab(int id) const {
    return id == kCmdToPrint ? m_tabToPrint : id == kCmdToUpgrade ? m_tabToUpgrade : nullptr;
}

// The .AUT buttons are 49 pixels tall, against 29 for the .bin ones.
void CUpgradeRK120Dlg::AddUpgradeButtons() {
    AddButton(kCmdSelectBin, 378, 378, 376, 375, QRect(461, 197, 114, 29));
    AddButton(kCmdUpgradeBin, 263, 263, 265, 264, QRect(285, 229, 114, 29));
    AddButton(kCmdUpgradeAut, 263, 263, 265, 264, QRect(285, 427, 114, 49));
    AddButton(kCmdSelectAut, 378, 378, 376, 375, QRect(461, 396, 114, 49));
}

// Created on each entry to print mode and removed on leaving it.
void CUpgradeRK120Dlg::AddPrintButtons() {
    for (const ToolButton& tool : kTools) {
        CSkinButtonEx* button =
            AddButton(tool.id, tool.normal, tool.hover, tool.pressed, tool.disabled,
                      QRect(tool.left, kToolTop, kToolWidth, kToolHeight));
        button->setToolTip(QString::fromLatin1(tool.tip));
    }
}

void CUpgradeRK120Dlg::RemovePrintButtons() {
    for (const ToolButton& tool : kTools) RemoveButton(tool.id);
}

void CUpgradeRK120Dlg::PlaceTabs() {
    m_tabToPrint->setGeometry(kPrintTabPlace);
    m_tabToUpgrade->setGeometry(kUpgradeTabPlace);
}

// One flag sets every control, so exactly one tab button is visible: the one for the mode not on
// show.
void CUpgradeRK120Dlg::ApplyModeControls() {
    const bool print = m_mode == kModePrint;
    m_editBin->setVisible(!print);
    m_editAut->setVisible(!print);
    m_tabToPrint->setVisible(!print);
    m_log->setVisible(print);
    m_tabToUpgrade->setVisible(print);
}

// The current mode's tab is painted in the place of its hidden button, over the base page.
void CUpgradeRK120Dlg::paintEvent(QPaintEvent* event) {
    CFamilyUpgradePanel::paintEvent(event);
    QPainter painter(this);
    const bool print = m_mode == kModePrint;
    CModeTab::PaintCurrent(painter, print ? kPrintTabPlace : kUpgradeTabPlace,
                           print ? kPrintCaption : kUpgradeCaption);
}

void CUpgradeRK120Dlg::UpdateButtons() {
    CFamilyUpgradePanel::UpdateButtons();
    // kCmdUpgradeBin exists only in upgrade mode, so the .bin row is redrawn only there.
    if (Button(kCmdUpgradeBin) != nullptr) update(kBinRow);
}

void CUpgradeRK120Dlg::ShowInArea(const QRect& area) {
    CFamilyUpgradePanel::ShowInArea(area);
    // Showing the page in print mode with a known port opens the link at once.
    if (m_mode == kModePrint && m_port != -1 && !m_printPort->IsOpen()) {
        m_printPort->Start(m_port);
    }
}

// The link is closed only in print mode; in upgrade mode the port is simply forgotten.
void CUpgradeRK120Dlg::ReleasePort() {
    m_port = -1;
    if (m_mode == kModePrint && m_printPort->IsOpen()) m_printPort->Stop();
}

void CUpgradeRK120Dlg::RestartPrintPort() {
    m_printPort->Stop();
    // A port that will not open now is tried again at the next tick or device change.
    if (m_port != -1) m_printPort->Start(m_port);
}

// The background id is set before update() repaints. m_port is reset and shown as none so that
// RefreshDevice finds the port again, and RestartPrintPort comes last so it opens on that port. If
// no port is found, it only stops the link.
void CUpgradeRK120Dlg::ToPrintMode() {
    if (m_mode == kModePrint) return;
    m_backgroundId = kBackgroundPrint;
    m_mode = kModePrint;
    m_log->setGeometry(kLogPlace);
    AddPrintButtons();
    for (int id : {kCmdUpgradeBin, kCmdUpgradeAut, kCmdSelectBin, kCmdSelectAut}) RemoveButton(id);
    UpdateButtons();
    m_port = -1;
    DrawPortState(kBmpPortNone);
    ApplyModeControls();
    update();
    PlaceTabs();
    RefreshDevice();
    RestartPrintPort();
}

// The link is stopped only after the mode and buttons have changed.
void CUpgradeRK120Dlg::ToUpgradeMode() {
    if (m_mode == kModeUpgrade) return;
    m_backgroundId = kBackgroundUpgrade;
    AddUpgradeButtons();
    m_mode = kModeUpgrade;
    RemovePrintButtons();
    UpdateButtons();
    m_port = -1;
    ApplyModeControls();
    update();
    RefreshDevice();
    m_printPort->Stop();
    PlaceTabs();
}

// Passing through upgrade mode defeats ToPrintMode's early return, so the whole entry reruns even
// when print mode is already on show.
void CUpgradeRK120Dlg::ReenterPrintMode() {
    ToUpgradeMode();
    ToPrintMode();
}

// A lost port always closes the link, whatever the mode; a found one reopens it only in print
// mode.
void CUpgradeRK120Dlg::OnRescanPort() {
    RefreshDevice();
    if (m_port == -1) {
        m_printPort->Stop();
    } else if (m_mode == kModePrint) {
        RestartPrintPort();
    }
}

// Device changes are ignored while the page is not active.
void CUpgradeRK120Dlg::OnDeviceChange() {
    if (!IsActive()) return;
    RefreshDevice();
    RescanPort();
}

void CUpgradeRK120Dlg::OnWatchTimer() {
    if (m_mode == kModePrint) {
        // A nonzero mark means a reception is under way. For example, bytes during tick 1 change
        // the span and NoteSpan records it; with no byte by tick 2 the span is unchanged, so the
        // reception ends.
        if (m_reception.LastByteMark() != 0) {
            if (m_reception.SpanUnchanged()) {
                // No byte since the last tick: the report is complete.
                RestoreCursor();
                m_log->setFocus();
                const int portBefore = m_port;
                RefreshDevice();
                update();
                m_reception.EndReception();
                // If the port was unknown before the refresh, the link is restarted so that it
                // opens on the port just found.
                if (portBefore == -1) RestartPrintPort();
            }
            m_reception.NoteSpan();
        } else if (!m_printPort->IsOpen()) {
            RestartPrintPort();
        }
    }
    // Runs in either mode: while a reception is still marked, the tick ends here without
    // refreshing the device.
    if (m_reception.LastByteMark() != 0) {
        if (m_reception.SpanUnchanged()) {
            m_reception.EndReception();
            RestoreCursor();
            update();
        }
        return;
    }
    RefreshDevice();
    if (m_port != -1) emit DeviceStateSeen(true);
}

void CUpgradeRK120Dlg::OnByte(uint8_t byte) {
    const CPrintReception::Step step = m_reception.OnByte(byte);
    // ShowWaitCursor returns at once when the cursor is already set, so both calls together set it
    // at most once.
    if (step.started) ShowWaitCursor();
    if (step.line) {
        QTextCursor end(m_log->document());
        end.movePosition(QTextCursor::End);
        // Appended at the end, whatever the user's cursor was, and then scrolled into view.
        end.insertText(QString::fromStdString(*step.line));
        m_log->setTextCursor(end);
        m_log->ensureCursorVisible();
        m_log->setFocus();
    }
    if (step.marked) ShowWaitCursor();
}

void CUpgradeRK120Dlg::OnOverrun(size_t lost) {
    QTextCursor end(m_log->document());
    end.movePosition(QTextCursor::End);
    // On a line of its own, in the colour of a failure, so it is never read as the report.
    if (!end.atBlockStart()) end.insertText(QStringLiteral("\n"));
    QTextCharFormat lostFormat;
    lostFormat.setForeground(QColor(0xC0, 0x2B, 0x24));
    end.insertText(
        QStringLiteral("[%1 bytes lost: the handheld sent more than could be shown]").arg(lost),
        lostFormat);
    // What the handheld prints next comes in the log's own colour.
    end.insertText(QStringLiteral("\n"), QTextCharFormat());
    m_log->setTextCursor(end);
    m_log->ensureCursorVisible();
}

void CUpgradeRK120Dlg::ShowWaitCursor() {
    // QApplication stacks override cursors, and every set needs its own restore; the flag keeps
    // the stack at one.
    if (m_waitCursor) return;
    m_waitCursor = true;
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

void CUpgradeRK120Dlg::RestoreCursor() {
    if (!m_waitCursor) return;
    m_waitCursor = false;
    QApplication::restoreOverrideCursor();
}

void CUpgradeRK120Dlg::OnCommand(int id) {
    switch (id) {
        case kCmdToPrint:
            ToPrintMode();
            break;
        case kCmdToUpgrade:
            ToUpgradeMode();
            break;
        case kCmdCopy:
            Copy();
            break;
        case kCmdEdit:
            HandToEditor();
            break;
        case kCmdClear:
            Clear();
            break;
        case kCmdPrint:
            Print();
            break;
        default:
            // Any other id, such as the select and upgrade buttons, goes to the family panel.
            CFamilyUpgradePanel::OnCommand(id);
            break;
    }
}

void CUpgradeRK120Dlg::Copy() {
    m_log->selectAll();
    m_log->copy();
    // Moving the cursor to the end drops the select-all selection once the clipboard has the text.
    QTextCursor end(m_log->document());
    end.movePosition(QTextCursor::End);
    m_log->setTextCursor(end);
}

void CUpgradeRK120Dlg::Clear() {
    m_log->OnCommand(CMyRichEdit::kCmdClear);
    m_log->setFocus();
}

void CUpgradeRK120Dlg::HandToEditor() {
    const EditorHandOver result = OpenInTextEditor(m_log->toPlainText(), m_openFile);
    // The path is kept even when the hand-over fails.
    m_editorFile = result.path;
    if (result.failure != EditorHandOver::Failure::None) {
        ShowNotice(this, EditorFailureText(), EditorFailureDetails(result));
    }
}

void CUpgradeRK120Dlg::Print() {
    const bool printed = m_printLog(this, m_log);
    setEnabled(true);
    // The failure notice is told whether a printer is known.
    if (!printed) ShowNotice(this, PrintFailureText(), PrintFailureDetails(HasPrinter()));
}

bool CUpgradeRK120Dlg::SkipsTypeCheck() const {
    // Only a VN260 record skips the check.
    return m_record.DevType == kDevTypeWithoutNameCheck;
}

void CUpgradeRK120Dlg::OnCheckStarted(int port) {
    CTraceLog::GetInstance().Info("IsDevTypeMatch [%d]", port);
}

bool CUpgradeRK120Dlg::MatchDevice(const DevNameProbe& probe) {
    if (!probe.created || !probe.opened) return false;
    CTraceLog& trace = CTraceLog::GetInstance();
    // Answers of 0 and -1 count as a failed check.
    if (probe.answer == 0 || probe.answer == -1) {
        trace.Info("IsDevTypeMatch Failed!");
        return false;
    }
    // An answer that is neither a name nor a failure carries nothing to compare.
    if (!probe.NameRead()) return true;
    trace.Info("IsDevTypeMatch sDevName[%s]", probe.name.c_str());
    const DevTypeInfo found = CConfigHelper::GetInstance().GetDevTypeInfo(probe.name);
    trace.Info("IsDevTypeMatch sDevName[%s] devType[%d] ", probe.name.c_str(), found.DevType);
    // Unlike the PQ310 page, a mismatched type is refused here and never adopted.
    if (!IsKnownTypeMatch(found.DevType, m_record.DevType)) {
        trace.Info("IsDevTypeMatch Failed sDevName[%s] devType[%d] ", m_record.DevName.c_str(),
                   m_record.DevType);
        return false;
    }
    return true;
}

}  // namespace kestrix
