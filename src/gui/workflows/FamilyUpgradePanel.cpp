/*
 * A product upgrade page. Two line edits hold the .bin and .AUT paths, which are remembered per
 * product kind in two maps. The port monitor's listing supplies the first port, which is drawn as
 * a state strip and digits into the host's page image. An upgrade refreshes the ports, then looks
 * the product's record up. Unless SkipsTypeCheck is set, it asks the handheld's name on a worker
 * whose answer comes back through a queued call. ContinueUpgrade then checks the file extension
 * and runs the download dialog. m_checking and m_upgrading gate the buttons, and every path that
 * ends a step emits UpgradeStepEnded.
 */
#include "gui/workflows/FamilyUpgradePanel.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>

#include "core/packages/ConfigHelper.h"
#include "core/packages/UpdateFile.h"
#include "gui/controls/Notice.h"
#include "gui/controls/SafeDC.h"
#include "gui/controls/SkinButtonEx.h"
#include "gui/workflows/PortMonitor.h"

namespace kestrix {

namespace {

// Where the port state lies in the main window's image (its header banner).
constexpr int kStateLeft = 531, kStateRight = 726, kStateTop = 53, kStateBottom = 70;
// Two port digits, each 7 pixels wide: the tens at x 659 and the units at x 666.
constexpr int kTensLeft = 659, kUnitsLeft = 666, kDigitWidth = 7, kDigitTop = 57, kDigitBottom = 67;
constexpr int kBmpDigitZero = 362;  // 362..371 are 0..9
constexpr int kBmpBlankTens = 372;

const char* const kEditStyle =
    "QLineEdit { border: 1px solid #c4cdd5; border-radius: 3px; padding: 0 6px;"
    " background: #ffffff; color: #22303a; selection-background-color: #1f78d8; }"
    "QLineEdit:focus { border-color: #1f78d8; }";

}  // namespace

CFamilyUpgradePanel::CFamilyUpgradePanel(int backgroundId, int productKind, int watchTimerId,
                                         QWidget* owner, PanelHost* host)
    : CPanelBase(backgroundId, owner, host), m_watchTimerId(watchTimerId) {
    // Assigned in the body because m_productKind is not a member of this class and so cannot go in
    // its initializer list.
    m_productKind = productKind;
    m_editBin = new QLineEdit(this);
    m_editAut = new QLineEdit(this);
    for (QLineEdit* edit : {m_editBin, m_editAut}) {
        edit->setStyleSheet(QString::fromLatin1(kEditStyle));
        edit->setPlaceholderText(QStringLiteral("No file chosen"));
        // textChanged also fires on setText, so the buttons follow ShowFilePaths and ChooseFile;
        // textEdited, below, fires only when the user types.
        connect(edit, &QLineEdit::textChanged, this, [this] { UpdateButtons(); });
        // A path typed by hand is the product's path as much as one browsed for: it enables
        // Update and comes back when the product is picked again.
        connect(edit, &QLineEdit::textEdited, this, [this, edit](const QString& text) {
            RememberPath(edit == m_editAut ? FileKind::Aut : FileKind::Bin, text);
            UpdateButtons();
        });
    }
    m_editBin->setObjectName(QStringLiteral("edit1013"));
    m_editAut->setObjectName(QStringLiteral("edit1015"));
    // When the host has no monitor, Monitor() creates and starts the panel's own, so the listing
    // signal is always connected.
    if (CPortMonitor* monitor = Monitor()) {
        connect(monitor, &CPortMonitor::PortsListed, this, [this](bool) {
            // A listing for the page on show; a hidden page takes it when shown again.
            if (IsActive() || isVisible()) ApplyPorts();
        });
    }
    StartPanelTimer(m_watchTimerId, kWatchPeriodMs);
}

CFamilyUpgradePanel::~CFamilyUpgradePanel() {
    // Dropping the check here means an answer arriving after destruction is never delivered to
    // this panel.
    AbandonCheck();
}

void CFamilyUpgradePanel::AbandonCheck() {
    // Breaks off the name request at once; its answer, if still to come, is dropped.
    m_check.reset();
}

// The host's monitor wins; otherwise one private monitor is made on first use and kept for the
// panel's lifetime. The result is never null.
CPortMonitor* CFamilyUpgradePanel::Monitor() {
    if (Host() != nullptr) {
        if (CPortMonitor* monitor = Host()->PortMonitor()) return monitor;
    }
    if (!m_ownMonitor) {
        m_ownMonitor = std::make_unique<CPortMonitor>();
        m_ownMonitor->Start();
    }
    return m_ownMonitor.get();
}

CSafeDC* CFamilyUpgradePanel::OwnerImage() const {
    return Host() != nullptr ? Host()->PageImage() : nullptr;
}

CSkinButtonEx* CFamilyUpgradePanel::AddButton(int id, int normal, int hover, int pressed,
                                              int disabled, const QRect& place) {
    // Removing first lets an id be added again: the old button is deleted, not leaked or left on
    // top.
    RemoveButton(id);
    auto* button = new CSkinButtonEx(this);
    button->setObjectName(QStringLiteral("button%1").arg(id));
    button->SetBitmaps(normal, hover, pressed, disabled);
    button->setGeometry(place);
    button->setFocusPolicy(Qt::NoFocus);
    button->setCursor(Qt::PointingHandCursor);
    connect(button, &QPushButton::clicked, this, [this, id] { OnCommand(id); });
    m_buttons[id] = button;
    button->show();
    return button;
}

void CFamilyUpgradePanel::RemoveButton(int id) {
    auto it = m_buttons.find(id);
    if (it == m_buttons.end()) return;
    // The panel owns its buttons, so deleting the widget also takes it out of the Qt child list.
    delete it->second;
    m_buttons.erase(it);
}

CSkinButtonEx* CFamilyUpgradePanel::Button(int id) const {
    auto it = m_buttons.find(id);
    return it == m_buttons.end() ? nullptr : it->second;
}

QLineEdit* CFamilyUpgradePanel::Edit(int id) const {
    return id == kEditBin ? m_editBin : id == kEditAut ? m_editAut : nullptr;
}

void CFamilyUpgradePanel::SetProductKind(int kind) {
    m_productKind = kind;
}

void CFamilyUpgradePanel::ShowFilePaths() {
    // The paths of the product now selected, not those of the one shown before.
    m_binPath = RememberedPath(FileKind::Bin);
    m_autPath = RememberedPath(FileKind::Aut);
    m_editBin->setText(m_binPath);
    m_editAut->setText(m_autPath);
}

void CFamilyUpgradePanel::ShowInArea(const QRect& area) {
    MoveToScreenRect(area);
    show();
    RefreshDevice();
}

// The listing already held is applied at once, and the requested scan arrives later through
// PortsListed.
void CFamilyUpgradePanel::RefreshDevice() {
    CPortMonitor* monitor = Monitor();
    ApplyPorts();
    monitor->RequestScan();
}

void CFamilyUpgradePanel::ApplyPorts() {
    const CPortMonitor* monitor = Monitor();
    // Only the first listed port is used; with no port, the record is cleared as well, since it
    // described the handheld that went away.
    if (!monitor->Ports().empty()) {
        m_port = monitor->Ports().front();
    } else {
        m_port = -1;
        m_record = DevTypeInfo{};
    }
    DrawPortState(m_port >= 0 ? kBmpPortKnown : kBmpPortNone);
    UpdateButtons();
    OnPortsApplied();
}

void CFamilyUpgradePanel::OnDeviceChange() {
    if (IsActive()) RefreshDevice();
}

void CFamilyUpgradePanel::DrawPortState(int bitmap) {
    CSafeDC* dc = OwnerImage();
    if (dc == nullptr) return;
    // The panel always lies at its area, whose top is the panel's own top.
    const int top = 0;
    dc->DrawBitmap(bitmap, kStateLeft, top + kStateTop, kStateRight, top + kStateBottom);
    // Port 7 draws a blank tens cell and digit 7. Port 23 draws digit bitmaps for 2 and 3. A port
    // of 100 or more draws the strip bitmap itself in the tens cell.
    if (m_port >= 0) {
        const int tens = m_port / 10;
        const int tensBitmap = m_port >= 100 ? bitmap
                               : tens == 0   ? kBmpBlankTens
                                             : kBmpDigitZero + tens;
        dc->DrawBitmap(tensBitmap, kTensLeft, top + kDigitTop, kTensLeft + kDigitWidth,
                       top + kDigitBottom);
        dc->DrawBitmap(kBmpDigitZero + m_port % 10, kUnitsLeft, top + kDigitTop,
                       kUnitsLeft + kDigitWidth, top + kDigitBottom);
    }
    // OwnerImage returned non-null, which needs a host, so Host() is valid here. QRect built from
    // two points includes both corners, hence the -1.
    Host()->RepaintPage(QRect(QPoint(kStateLeft, top + kStateTop),
                              QPoint(kStateRight - 1, top + kStateBottom - 1)));
}

QString CFamilyUpgradePanel::RememberedPath(FileKind fileKind) {
    // Looking a kind up files an empty path for it.
    return fileKind == FileKind::Aut ? m_autPaths[m_productKind] : m_binPaths[m_productKind];
}

void CFamilyUpgradePanel::RememberPath(FileKind fileKind, const QString& path) {
    (fileKind == FileKind::Aut ? m_autPaths : m_binPaths)[m_productKind] = path;
}

// With port 3, a .bin path set and an empty .AUT path, only the .bin Upgrade button is enabled.
// During a check or a download, neither is.
void CFamilyUpgradePanel::UpdateButtons() {
    m_binPath = RememberedPath(FileKind::Bin);
    m_autPath = RememberedPath(FileKind::Aut);
    const bool busy = m_checking || m_upgrading;
    if (CSkinButtonEx* bin = Button(kCmdUpgradeBin)) {
        bin->setEnabled(!busy && m_port != -1 && !m_binPath.isEmpty());
    }
    if (CSkinButtonEx* aut = Button(kCmdUpgradeAut)) {
        aut->setEnabled(!busy && m_port != -1 && !m_autPath.isEmpty());
    }
}

void CFamilyUpgradePanel::OnPanelTimer(int id) {
    // The show timer is one-shot: it stops itself before refreshing.
    if (id == kTimerShow) {
        StopPanelTimer(id);
        RefreshDevice();
        return;
    }
    if (id == m_watchTimerId && IsActive()) {
        OnWatchTimer();
    }
}

void CFamilyUpgradePanel::OnWatchTimer() {
    RefreshDevice();
    // m_port reflects the listing just applied, not the scan requested in RefreshDevice.
    if (m_port == -1) emit DeviceStateSeen(false);
}

void CFamilyUpgradePanel::OnCommand(int id) {
    switch (id) {
        case kCmdUpgradeBin:
            UpgradeWith(FileKind::Bin);
            break;
        case kCmdUpgradeAut:
            UpgradeWith(FileKind::Aut);
            break;
        case kCmdSelectBin:
            SelectFile(FileKind::Bin);
            break;
        case kCmdSelectAut:
            SelectFile(FileKind::Aut);
            break;
        default:
            break;
    }
}

void CFamilyUpgradePanel::SelectFile(FileKind fileKind) {
    const bool aut = fileKind == FileKind::Aut;
    // Linux names are case-sensitive: both spellings of the extension are offered.
    const QString filter =
        aut ? QStringLiteral("*.AUT (*.AUT *.aut)") : QStringLiteral("*.bin (*.bin *.BIN)");
    const QString start = RememberedPath(fileKind);
    const QString chosen =
        QFileDialog::getOpenFileName(this, QStringLiteral("Open"), start, filter);
    // A cancelled dialog returns an empty name, and nothing changes.
    if (!chosen.isEmpty()) ChooseFile(fileKind, chosen);
}

void CFamilyUpgradePanel::ChooseFile(FileKind fileKind, const QString& chosen) {
    (fileKind == FileKind::Aut ? m_autPath : m_binPath) = chosen;
    RememberPath(fileKind, chosen);
    // setText raises textChanged but not textEdited, so the path is not remembered twice.
    m_editBin->setText(m_binPath);
    m_editAut->setText(m_autPath);
    UpdateButtons();
    update();
}

void CFamilyUpgradePanel::ShowMessage(const QString& text) {
    ShowNotice(this, text);
}

bool CFamilyUpgradePanel::MatchDevice(const DevNameProbe& probe) {
    // A port that could not be created, opened or read never matches.
    if (!probe.created || !probe.opened || !probe.NameRead()) return false;
    const DevTypeInfo found = CConfigHelper::GetInstance().GetDevTypeInfo(probe.name);
    return IsKnownTypeMatch(found.DevType, m_record.DevType);
}

// AbandonCheck comes first, so only the newest check's answer can reach done.
void CFamilyUpgradePanel::IsDevTypeMatch(int port, bool rescan,
                                         std::function<void(const DevNameProbe&, bool)> done) {
    // A check still asking its handheld is dropped: its answer would be stale.
    AbandonCheck();
    // Without rescan the port is known now. With rescan, OnCheckStarted waits for the port the
    // probe actually found.
    if (!rescan) OnCheckStarted(port);
    auto deliver = [this, rescan, done = std::move(done)](const DevNameProbe& probe) {
        if (rescan && probe.port >= 0) OnCheckStarted(probe.port);
        // A probe with port -1 gives false without consulting the catalogue.
        done(probe, probe.port >= 0 && MatchDevice(probe));
    };
    m_check = std::make_unique<NameCheck>(
        m_record.USBType, port, rescan, [this, deliver](const DevNameProbe& answer) {
            // The check's thread: only a queued call reaches the
            // panel, and none once it went.
            QMetaObject::invokeMethod(
                this, [deliver, answer] { deliver(answer); }, Qt::QueuedConnection);
        });
}

void CFamilyUpgradePanel::EndCheckBusy() {
    m_checking = false;
    unsetCursor();
    UpdateButtons();
}

void CFamilyUpgradePanel::UpgradeWith(FileKind fileKind) {
    // A second click during a check or a download is ignored.
    if (m_checking || m_upgrading) return;
    RefreshDevice();
    if (m_port == -1) return;
    // The record comes from the product kind before the check; MatchDevice compares the handheld's
    // type against it.
    m_record = CConfigHelper::GetInstance().GetDevTypeInfo(m_productKind);
    if (SkipsTypeCheck()) {
        ContinueUpgrade(fileKind);
        return;
    }
    m_checking = true;
    setCursor(Qt::BusyCursor);
    UpdateButtons();
    // The ports are listed again with the check, on its worker: the handheld asked is the one
    // plugged now.
    IsDevTypeMatch(m_port, true, [this, fileKind](const DevNameProbe& probe, bool match) {
        EndCheckBusy();
        // No handheld was found on rescan: the page returns to its no-port state.
        if (probe.port == -1) {
            m_port = -1;
            m_record = DevTypeInfo{};
            DrawPortState(kBmpPortNone);
            UpdateButtons();
            emit UpgradeStepEnded();
            return;
        }
        if (!match) {
            // Forgetting the port keeps both Upgrade buttons disabled until a later listing is
            // applied.
            m_port = -1;
            m_record = DevTypeInfo{};
            UpdateButtons();
            ShowMessage(QString::fromUtf8(kTextMismatch));
            emit UpgradeStepEnded();
            return;
        }
        ContinueUpgrade(fileKind);
    });
}

void CFamilyUpgradePanel::ContinueUpgrade(FileKind fileKind) {
    const bool aut = fileKind == FileKind::Aut;
    // The path comes from the edit as it stands now, so text typed by hand is what gets
    // downloaded.
    const QString path = (aut ? m_editAut : m_editBin)->text();
    (aut ? m_autPath : m_binPath) = path;
    // A wrong extension ends the step with a message, and m_upgrading is never set.
    if (!PathHasExtensionText(path.toStdString(),
                              aut ? update_file::kAutExtension : update_file::kBinExtension)) {
        ShowMessage(QString::fromLatin1(kTextFormat));
        emit UpgradeStepEnded();
        return;
    }
    const int buttonId = aut ? kCmdUpgradeAut : kCmdUpgradeBin;
    m_upgrading = true;
    // Recorded before the dialog runs, so LastDownload shows this request even while it is in
    // flight.
    m_lastDownload = {m_record, DownloadFileKind(fileKind), path};
    if (CSkinButtonEx* button = Button(buttonId)) button->setEnabled(false);
    CDlgDownloadUniteDev::Upgrade(m_record, *m_lastDownload.fileKind, path, this,
                                  [this, buttonId](CDlgDownloadUniteDev::Result result) {
                                      if (result == CDlgDownloadUniteDev::Result::WrongFile) {
                                          ShowMessage(QString::fromLatin1(kTextWrongFile));
                                      }
                                      // The button is re-enabled and then UpdateButtons runs,
                                      // which may disable it again if the port or path is gone.
                                      m_upgrading = false;
                                      update();
                                      if (CSkinButtonEx* button = Button(buttonId))
                                          button->setEnabled(true);
                                      UpdateButtons();
                                      emit UpgradeStepEnded();
                                  });
}

}  // namespace kestrix
