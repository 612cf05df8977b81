/*
 * Runs the auto-identify upgrade page. A PortWatch scans ports on its own thread; OnScanEnded
 * posts ShowScanResult to the GUI thread, which copies the watch's snapshot into m_view and
 * redraws the banner, background, status text and buttons. Update sends a chosen .bin or .AUT file
 * to one device through the download dialog, or to several through the batch window; UpdateAll
 * checks an update list off the GUI thread and opens the multi-port progress window. m_busy holds
 * the pressed button until FinishAction, so one action runs at a time, and the watch's run hooks
 * are set only while a run window is open.
 */
#include "gui/workflows/UpgradeDlgNew.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QHideEvent>
#include <QLabel>
#include <QMessageBox>
#include <algorithm>
#include <cstdio>

#include "core/packages/ConfigHelper.h"
#include "core/packages/UpdateFile.h"
#include "core/packages/UpdateKind.h"
#include "core/workflows/PortJob.h"
#include "core/workflows/PortNames.h"
#include "core/workflows/UpgradePlan.h"
#include "gui/controls/SafeDC.h"
#include "gui/controls/SkinButtonEx.h"
#include "gui/skin/SkinProvider.h"
#include "gui/workflows/BatchUpgradeDlg.h"
#include "gui/workflows/DlgDownloadUniteDev.h"
#include "gui/workflows/DlgUpdateDevProgress.h"
#include "gui/workflows/OffThread.h"
#include "gui/workflows/PortMessages.h"

namespace kestrix {

namespace {

constexpr int kBannerBitmap = 502;
// QRect's two-corner form keeps right and bottom inclusive, so this is 270 by 52 pixels; the
// drawing calls add 1 to reach the exclusive corner in the trailing comment.
constexpr QRect kBannerRect(QPoint(504, 50), QPoint(773, 101));  // (504, 50, 774, 102)
// The panel covers the banner's lower half (from y 76): the name is set in the half that
// shows, clear of the tab's rounded corner on the right.
constexpr QRect kStatusTextRect(QPoint(514, 51), QPoint(761, 75));
constexpr int kStatusTextPixels = 17;
const QColor kStatusTextColour(0xF2, 0xF5, 0xF7);

// The texts that follow a path or a name begin with a space.
const char* kInsertDevice = "Please insert the device.";
const char* kFormatIncorrect = "File format incorrect!";
const char* kFormatIncorrectList = "File format incorrect!!";
const char* kWrongFileAfterPath = " Wrong file!";
const char* kWrongFile = "Wrong file!";
const char* kIsWrongFile = " is Wrong file!";
const char* kNotAllSame = "Devices are not all the same!";
const char* kNoFileSelected = "No file selected!";

}  // namespace

// Builds the widgets, then the watch, which starts inactive: ShowInArea activates it and a
// non-spontaneous hide deactivates it.
CUpgradeDlgNew::CUpgradeDlgNew(QWidget* owner, PanelHost* host, bool watchDevices)
    : CPanelBase(kBackground, owner, host) {
    setObjectName(QStringLiteral("CUpgradeDlgNew"));
    m_mailbox = CMailbox::For(this);

    auto edit = [this](int id, int y) {
        auto* e = new QLineEdit(this);
        e->setObjectName(QString::number(id));
        e->setGeometry(72, y, 368, 22);
        e->setPlaceholderText(id == kIdEditBin ? QStringLiteral("Choose a .bin firmware image")
                                               : QStringLiteral("Choose an .AUT data file"));
        e->setStyleSheet(QStringLiteral(
            "QLineEdit { background: #FFFFFF; border: 1px solid #C6CFD7; border-radius: 3px;"
            " padding: 0 6px; color: #22303A; }"
            "QLineEdit:focus { border-color: #1F78D8; }"));
        // Typed or pasted paths enable the buttons as a browsed one does.
        connect(e, &QLineEdit::textChanged, this, [this] { RecomputeButtons(); });
        return e;
    };
    auto skinButton = [this](int id, int x, int y, int normal, int pressed, int disabled) {
        auto* b = new CSkinButtonEx(this);
        b->setObjectName(QString::number(id));
        b->setGeometry(x, y, 114, 29);
        b->SetBitmaps(normal, normal, pressed, disabled);
        // Reached by Tab, but a mouse click does not take focus from the edits.
        b->setFocusPolicy(Qt::TabFocus);
        return b;
    };
    auto plainButton = [this](int id, int x, int y) {
        auto* b = new QPushButton(QStringLiteral("Update All"), this);
        b->setObjectName(QString::number(id));
        b->setGeometry(x, y, 114, 29);
        // Enter in an edit does not press it.
        b->setAutoDefault(false);
        StylePortDialogButton(b);
        b->setMinimumHeight(0);
        return b;
    };
    // The page's background is shared with the family pages: its own heading and banner are
    // written over the shared ones.
    m_heading = new QLabel(QStringLiteral("Auto Identify"), this);
    m_heading->setObjectName(QStringLiteral("heading"));
    m_heading->setGeometry(CSkinProvider::kHeadingRect);
    m_heading->setFont(CSkinProvider::Font(18, QFont::DemiBold));
    m_heading->setStyleSheet(QStringLiteral("QLabel { %1 }").arg(CSkinProvider::HeadingStyle()));
    m_banner = new QLabel(this);
    m_banner->setObjectName(QStringLiteral("banner"));
    m_banner->setGeometry(52, 50, 538, 34);
    m_banner->setStyleSheet(QStringLiteral(
        "QLabel { background: #E8F1FB; border: 1px solid #C5D9EF; border-radius: 4px;"
        " padding: 0 10px; color: #22303A; }"));
    m_banner->setText(BannerText({}));
    m_editBin = edit(kIdEditBin, 183);
    m_browseBin = skinButton(kIdBrowseBin, 456, 181, 378, 376, 375);
    m_updateBin = skinButton(kIdUpdateBin, 280, 222, 263, 265, 264);
    m_updateAllBin = plainButton(kIdUpdateAllBin, 456, 222);
    m_editAut = edit(kIdEditAut, 395);
    m_browseAut = skinButton(kIdBrowseAut, 456, 392, 378, 376, 375);
    m_updateAut = skinButton(kIdUpdateAut, 280, 434, 263, 265, 264);
    m_updateAllAut = plainButton(kIdUpdateAllAut, 456, 432);

    connect(m_browseBin, &QPushButton::clicked, this, [this] { Browse(false); });
    connect(m_browseAut, &QPushButton::clicked, this, [this] { Browse(true); });
    connect(m_updateBin, &QPushButton::clicked, this, [this] { Update(false); });
    connect(m_updateAut, &QPushButton::clicked, this, [this] { Update(true); });
    connect(m_updateAllBin, &QPushButton::clicked, this, [this] { UpdateAll(false); });
    connect(m_updateAllAut, &QPushButton::clicked, this, [this] { UpdateAll(true); });

    m_updateBin->setEnabled(false);
    m_updateAut->setEnabled(false);
    RecomputeButtons();

    m_watch = std::make_unique<PortWatch>(CConfigHelper::GetInstance(),
                                          static_cast<PortWatchObserver&>(*this));
    m_watch->SetActive(false);
    m_watch->Start(watchDevices);
}

CUpgradeDlgNew::~CUpgradeDlgNew() {
    // The watch ends first (up to 600 ms, then it is abandoned holding what it uses): no scan
    // result or run hook reaches a window that is going.
    if (m_watch) m_watch->ClearRunHooks();
    m_watch.reset();
    // Run windows still open go with the page, after the watch has stopped, so no hook reaches
    // them.
    delete m_batch.data();
    delete m_progress.data();
}

CBatchUpgradeDlg* CUpgradeDlgNew::BatchDialog() const {
    return m_batch.data();
}
CDlgUpdateDevProgress* CUpgradeDlgNew::ProgressDialog() const {
    return m_progress.data();
}

// Maps the control ids to the six buttons; any other id, an edit's included, gives null.
QPushButton* CUpgradeDlgNew::Button(int id) const {
    switch (id) {
        case kIdBrowseBin:
            return m_browseBin;
        case kIdBrowseAut:
            return m_browseAut;
        case kIdUpdateBin:
            return m_updateBin;
        case kIdUpdateAut:
            return m_updateAut;
        case kIdUpdateAllBin:
            return m_updateAllBin;
        case kIdUpdateAllAut:
            return m_updateAllAut;
        default:
            return nullptr;
    }
}

void CUpgradeDlgNew::ShowInArea(const QRect& area) {
    CPanelBase::ShowInArea(area);
    m_watch->SetActive(true);
    m_watch->ShowPanel();
}

void CUpgradeDlgNew::RefreshDevice() {
    m_watch->RequestScan();
}

void CUpgradeDlgNew::hideEvent(QHideEvent* event) {
    CPanelBase::hideEvent(event);
    // Devices that come and go while another page shows are looked at afresh on return.
    if (!event->spontaneous()) m_watch->SetActive(false);
}

// Chosen from the last shown snapshot, not from the watch's current one.
int CUpgradeDlgNew::GetBackgroundId() const {
    return m_view.product.USBType == ProtocolKind::Programmer ? kBackgroundProgrammer : kBackground;
}

void CUpgradeDlgNew::OnScanEnded() {
    // The watch's thread: only a queued call reaches the panel.
    m_mailbox->Post([this] { ShowScanResult(); });
}

void CUpgradeDlgNew::ShowScanResult() {
    // The snapshot is copied once here; later reads use m_view until the next scan ends.
    m_view = m_watch->Get();
    ++m_scans;
    m_statusText = m_view.product.ShowName.empty()
                       ? QString::fromLatin1(kNoDevice)
                       : QString::fromStdString(m_view.product.ShowName);
    m_banner->setText(BannerText(m_view));
    ApplyBackground();
    // The status text is drawn after ApplyBackground, whose bitmap covers the panel's area of the
    // page image and would otherwise hide the text where the two overlap.
    DrawStatusText();
    RecomputeButtons();
    // Emitted only after every part of the page reflects the new snapshot.
    emit ScanShown();
}

void CUpgradeDlgNew::ApplyBackground() {
    const bool programmer = GetBackgroundId() == kBackgroundProgrammer;
    // A programmer takes no data file: its section (and its Update All) is not offered.
    for (QWidget* w :
         std::initializer_list<QWidget*>{m_editAut, m_browseAut, m_updateAut, m_updateAllAut})
        w->setVisible(!programmer);
    update();
    // The shared page image is redrawn only while this page is the active, visible one; otherwise
    // another page owns it.
    if (Host() != nullptr) {
        if (CSafeDC* dc = Host()->PageImage(); dc != nullptr && IsActive() && isVisible()) {
            const QPoint at = geometry().topLeft();
            dc->DrawBitmap(GetBackgroundId(), at.x(), at.y(), at.x() + width(), at.y() + height());
        }
    }
}

// Redraws the banner bitmap first, which erases the previous name, then sets the name
// right-aligned in kStatusTextRect and restores the text colour the shared image had.
void CUpgradeDlgNew::DrawStatusText() {
    if (Host() == nullptr || !IsActive()) return;  // another page owns the banner now
    CSafeDC* dc = Host()->PageImage();
    if (dc == nullptr) return;
    // The + 1 gives the exclusive right and bottom written beside kBannerRect.
    dc->DrawBitmap(kBannerBitmap, kBannerRect.left(), kBannerRect.top(), kBannerRect.right() + 1,
                   kBannerRect.bottom() + 1);
    const QColor saved = dc->GetTextColor();
    dc->SelectFontIndex(2);
    QFont font = dc->CurrentFont();
    font.setPixelSize(kStatusTextPixels);
    font.setWeight(QFont::DemiBold);
    dc->SelectFont(font);
    dc->SetTextColor(kStatusTextColour);
    dc->DrawTextIn(m_statusText, kStatusTextRect.left(), kStatusTextRect.top(),
                   kStatusTextRect.right() + 1, kStatusTextRect.bottom() + 1,
                   CSafeDC::kDtRight | CSafeDC::kDtDefault);
    dc->SetTextColor(saved);
    Host()->RepaintPage(kBannerRect);
}

// A device is present when the snapshot has a port; each section then needs its path. Example: a
// port found, a .bin path filled, an .AUT path empty: both .bin buttons are on, both .AUT buttons
// off.
void CUpgradeDlgNew::RecomputeButtons() {
    const bool device = m_view.currentPort != -1;
    const bool bin = device && !m_editBin->text().isEmpty();
    const bool aut = device && !m_editAut->text().isEmpty();
    m_updateBin->setEnabled(bin);
    m_updateAllBin->setEnabled(bin);
    m_updateAut->setEnabled(aut);
    m_updateAllAut->setEnabled(aut);
    // One action at a time: a scan ending meanwhile does not offer its button again.
    if (m_busy != nullptr) m_busy->setEnabled(false);
}

QString CUpgradeDlgNew::Heading() const {
    return m_heading->text();
}

QString CUpgradeDlgNew::Banner() const {
    return m_banner->text();
}

// No product or no port gives the plug-in hint. Otherwise the connected entries with the product's
// DevName are gathered and sorted by the number PortNumberOf gives, ties by name. Product and port
// names are escaped, since the label's text carries markup.
QString CUpgradeDlgNew::BannerText(const PortWatch::Snapshot& view) {
    if (!view.HasProduct() || view.currentPort == -1) {
        return QStringLiteral(
            "No handheld connected. Plug one in by USB: it is identified by "
            "itself.");
    }
    std::vector<std::pair<int, QString>> ports;
    for (const DevTypeInfo& d : view.connected) {
        if (d.DevName != view.product.DevName) continue;
        ports.emplace_back(PortNumberOf(d.DevId), QString::fromStdString(d.DevId));
    }
    std::sort(ports.begin(), ports.end());
    QStringList names;
    for (const auto& port : ports) names << port.second;
    const QString product = QString::fromStdString(
        view.product.ShowName.empty() ? view.product.DevName : view.product.ShowName);
    // Zero matching entries count here too: the port is then named from currentPort as COM<n>.
    if (ports.size() <= 1) {
        const QString port =
            names.isEmpty() ? QStringLiteral("COM%1").arg(view.currentPort) : names.front();
        return QStringLiteral("<b>%1</b> on %2. Update opens the download window.")
            .arg(product.toHtmlEscaped(), port.toHtmlEscaped());
    }
    const QString tail = IsProgrammerRelative(view.product.DevType)
                             ? QStringLiteral(
                                   "This tool is upgraded one at a time: leave one "
                                   "connected.")
                             : QStringLiteral("Update opens the batch window.");
    // A production line's many ports as their first and last, so the line keeps to one row.
    constexpr qsizetype kPortsNamed = 3;
    // Example: five ports COM3 to COM7 show as "COM3 … COM7"; three show as "COM3, COM4, COM5".
    const QString on = names.size() <= kPortsNamed
                           ? names.join(QStringLiteral(", "))
                           : names.front() + QStringLiteral(" … ") + names.back();
    return QStringLiteral("<b>%1 × %2</b> on %3. %4")
        .arg(QString::number(ports.size()), product.toHtmlEscaped(), on.toHtmlEscaped(), tail);
}

QString CUpgradeDlgNew::BrowseFilter(bool aut) {
    // Linux names are case-sensitive: both spellings of the extension are offered, as the
    // family pages do.
    return aut ? QStringLiteral("*.AUT (*.AUT *.aut)") : QStringLiteral("*.bin (*.bin *.BIN)");
}

// Opens in the last path picked for that kind; a cancelled dialog leaves the path and the edit
// unchanged.
void CUpgradeDlgNew::Browse(bool aut) {
    QString& last = aut ? m_pathAut : m_pathBin;
    const QString picked = QFileDialog::getOpenFileName(this, QString(), last, BrowseFilter(aut));
    if (picked.isEmpty()) return;
    last = picked;
    Edit(aut)->setText(picked);
    RecomputeButtons();
    update();
}

void CUpgradeDlgNew::Message(const QString& text) {
    ShowPortMessage(window(), text);
}

// m_busy is cleared first so the busy rule no longer holds the button; the button is enabled again
// before RecomputeButtons, which may switch it off when the device or the path has gone.
void CUpgradeDlgNew::FinishAction(QPushButton* button) {
    m_busy = nullptr;
    DrawStatusText();
    button->setEnabled(true);
    RecomputeButtons();
}

// Acts on a fresh snapshot from the watch, since a scan may have ended after the page last showed
// one. m_busy is set before the branch, so the download or batch path keeps it until FinishAction.
void CUpgradeDlgNew::Update(bool aut) {
    QPushButton* button = aut ? m_updateAut : m_updateBin;
    if (m_busy != nullptr) return;
    // The lists as they are now, taken under the watch's lock.
    const PortWatch::Snapshot view = m_watch->Get();
    if (view.currentPort == -1) {
        Message(QString::fromLatin1(kInsertDevice));
        return;
    }
    const QString path = Edit(aut)->text();
    if (!PathHasExtensionText(path.toStdString(),
                              aut ? update_file::kAutExtension : update_file::kBinExtension)) {
        Message(QString::fromLatin1(kFormatIncorrect));
        return;
    }
    m_busy = button;
    button->setEnabled(false);
    if (!view.several) {
        RunDownload(aut, view, path);
        return;
    }
    const UpgradePlan plan =
        UpgradePlan::For(view.product, UpgradeWay::Batch, aut ? FileKind::Aut : FileKind::Bin);
    if (plan.Refused()) {
        Message(QString::fromStdString(plan.refusal));
        FinishAction(button);
        return;
    }
    RunBatch(aut, view, path);
}

// The window is made before the file is read, since its loader does the reading; if loading fails,
// the never-shown window is deleted and the button returned.
void CUpgradeDlgNew::RunBatch(bool aut, const PortWatch::Snapshot& view, const QString& path) {
    QPushButton* button = aut ? m_updateAut : m_updateBin;
    auto* dlg = new CBatchUpgradeDlg(this);
    m_batch = dlg;
    dlg->SetUpdateKind(
        UpgradePlan::For(view.product, UpgradeWay::Batch, aut ? FileKind::Aut : FileKind::Bin)
            .kind);
    dlg->SetProduct(view.product);
    // Reading the file (and a programmer's name query) happens off the GUI thread.
    RunOffThread(this, dlg->ImageLoader(path.toStdString()), [this, dlg, button](bool loaded) {
        if (!loaded) {
            std::fputs("ReadFile fail\n", stdout);
            Message(QString::fromLatin1(kWrongFile));
            delete dlg;
            FinishAction(button);
            return;
        }
        // The port list is taken after loading, so ports that came or went meanwhile are counted.
        dlg->SetPortList(WatchedPortList(*m_watch));
        OpenRunWindow(dlg, dlg->WatchHooks(), button);
    });
}

// Hooks are set before the window shows, so no arrival is missed. show() returns at once, so the
// button comes back only in the finished handler, which first clears the hooks so the watch stops
// calling in, then deletes the window later.
void CUpgradeDlgNew::OpenRunWindow(QDialog* dlg, PortWatch::RunHooks hooks, QPushButton* button) {
    // The watch tells the window of arrivals and removals while it is open, and stops before
    // the window goes.
    m_watch->SetRunHooks(std::move(hooks));
    connect(dlg, &QDialog::finished, this, [this, dlg, button] {
        m_watch->ClearRunHooks();
        dlg->deleteLater();
        FinishAction(button);
    });
    dlg->setWindowModality(Qt::ApplicationModal);
    dlg->show();
}

// Takes the kind from the plan for the download way; every result gives the button back, and a
// wrong file also names the path.
void CUpgradeDlgNew::RunDownload(bool aut, const PortWatch::Snapshot& view, const QString& path) {
    QPushButton* button = aut ? m_updateAut : m_updateBin;
    const ImageKind fileKind =
        UpgradePlan::For(view.product, UpgradeWay::Download, aut ? FileKind::Aut : FileKind::Bin)
            .kind;
    // The dialog loads the file off this thread and runs application-modal; the button comes
    // back when it has closed.
    CDlgDownloadUniteDev::Upgrade(view.product, fileKind, path, this,
                                  [this, button, path](CDlgDownloadUniteDev::Result result) {
                                      if (result == CDlgDownloadUniteDev::Result::WrongFile)
                                          Message(path + QString::fromLatin1(kWrongFileAfterPath));
                                      FinishAction(button);
                                  });
}

// Unlike Update, m_busy is set only after every check passes, so the early returns need no
// FinishAction.
void CUpgradeDlgNew::UpdateAll(bool aut) {
    QPushButton* button = aut ? m_updateAllAut : m_updateAllBin;
    if (m_busy != nullptr) return;
    const PortWatch::Snapshot view = m_watch->Get();
    if (view.currentPort == -1) {
        Message(QString::fromLatin1(kInsertDevice));
        return;
    }
    // Every connected entry must share the first one's DevName, whatever the product: two of one
    // model and one of another are refused.
    if (view.connected.size() >= 2) {
        for (const DevTypeInfo& d : view.connected) {
            if (d.DevName != view.connected.front().DevName) {
                Message(QString::fromLatin1(kNotAllSame));
                return;
            }
        }
    }
    const UpgradePlan plan =
        UpgradePlan::For(view.product, UpgradeWay::MultiPort, aut ? FileKind::Aut : FileKind::Bin);
    if (plan.Refused()) {
        Message(QString::fromStdString(plan.refusal));
        return;
    }
    // The list is read from the folder of the chosen file, separator kept: "/data/fw/a.bin" gives
    // "/data/fw/"; a bare name gives an empty folder.
    const std::string path = Edit(aut)->text().toStdString();
    const size_t cut = path.find_last_of("/\\");
    const std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
    const UpdateListKind kind = aut ? UpdateListKind::Aut : UpdateListKind::Bin;

    auto* dlg = new CDlgUpdateDevProgress(this);
    m_progress = dlg;
    m_busy = button;
    button->setEnabled(false);
    dlg->SetDevice(view.product);
    // The list is read and every image checked off the GUI thread (a programmer is asked
    // for its name); the answer is the message to show, or none.
    struct Checked {
        std::vector<std::string> names;
        QString message;
    };
    // The checker is taken from the window on the GUI thread and copied into the background task.
    auto check = dlg->FileChecker();
    RunOffThread(
        this,
        [folder, kind, check]() -> Checked {
            Checked c;
            c.names = ReadUpdateListEntries(folder, kind);
            for (const std::string& name : c.names) {
                if (!HasUpdateListExtension(name, kind)) {
                    c.message = QString::fromLatin1(kFormatIncorrectList);
                    return c;
                }
                // An entry naming another folder is never read: images lie beside the list.
                if (HasFolderPart(name) || !check(folder + name)) {
                    c.message = QString::fromStdString(name) + QString::fromLatin1(kIsWrongFile);
                    return c;
                }
            }
            return c;
        },
        [this, dlg, button, aut, folder](Checked c) {
            // The window was never shown: it is deleted and the button returned.
            auto abandon = [&] {
                delete dlg;
                FinishAction(button);
            };
            if (!c.message.isEmpty()) {
                Message(c.message);
                abandon();
                return;
            }
            if (c.names.empty()) {
                if (aut) {
                    Message(QString::fromLatin1(kNoFileSelected));
                } else {
                    // Opens without blocking; no answer is read, so Ok and Cancel both only close
                    // it.
                    auto* box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("tip"),
                                                QString::fromLatin1(kNoFileSelected),
                                                QMessageBox::Ok | QMessageBox::Cancel, window());
                    box->setAttribute(Qt::WA_DeleteOnClose);
                    box->setWindowModality(Qt::WindowModal);
                    box->open();
                }
                abandon();
                return;
            }
            dlg->SetFolder(folder);
            dlg->SetFileNames(std::move(c.names));
            // Ports are read from the watch now, after the list check has finished.
            dlg->SetPortList(WatchedPortList(*m_watch));
            OpenRunWindow(dlg, dlg->WatchHooks(), button);
        });
}

}  // namespace kestrix
