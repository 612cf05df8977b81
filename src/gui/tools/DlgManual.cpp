/*
 * Lists the files of the manuals folder and opens one with the desktop's viewer on a double click.
 * The constructor builds the list widget and starts the scan timer, so the list is empty until
 * that timer fires. OnPanelTimer then scans the folder into m_entries, and FillList rebuilds the
 * items from them, which keeps row i of the list as entry i. Files are opened only through m_open,
 * and a failed open is answered with a notice.
 */
#include "gui/tools/DlgManual.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileIconProvider>
#include <QListWidget>
#include <QMimeDatabase>
#include <QUrl>

#include "core/packages/ConfigHelper.h"
#include "gui/controls/Notice.h"
#include "gui/controls/SelectionLook.h"

namespace kestrix {

CDlgManual::CDlgManual(QWidget* owner, const QString& folder)
    : CPanelBase(kBackgroundId, owner), m_folder(folder) {
    if (m_folder.isEmpty()) {
        m_folder = QString::fromStdString(CConfigHelper::GetInstance().GetModuleFolder()) +
                   QString::fromLatin1(kManualFolder);
    }
    // The default opener returns openUrl's result, which is false when no desktop application
    // accepted the file.
    m_open = [](const QString& path) {
        return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    };
    m_list = new QListWidget(this);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setIconSize(QSize(16, 16));
    m_list->setSpacing(1);
    KeepSelectionVisible(m_list);
    connect(m_list, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* item) { OnItemDoubleClick(m_list->row(item)); });
    InitList();
    // This runs before any scan, so at construction it only clears the list; the entries arrive
    // when kTimerScan fires.
    FillList();
    // The folder is read kScanDelayMs after construction rather than during it, and only once,
    // because the timer stops itself on its first tick.
    StartPanelTimer(kTimerScan, kScanDelayMs);
}

CDlgManual::~CDlgManual() {
    // Both timers are stopped so that no tick reaches a panel that is being destroyed.
    StopPanelTimer(kTimerScan);
    StopPanelTimer(kTimerShow);
}

void CDlgManual::InitList() {
    // Icons come from the desktop's icon theme by file type; without a theme the list still
    // shows Qt's generic file icon.
    m_list->setGeometry(35, 60, 400, 300);
    // Long lists scroll rather than hiding the manuals below the bottom edge.
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

void CDlgManual::FillList() {
    m_list->clear();
    // Items are added in m_entries order, which OnItemDoubleClick relies on to map a row back to
    // its entry.
    for (const Entry& entry : m_entries) {
        m_list->addItem(new QListWidgetItem(GetFileIcon(entry.fullPath), entry.fileName));
    }
}

void CDlgManual::ScanManualFolder(const QString& folder) {
    const QDir dir(folder);
    // Only plain files are listed, with no subfolders, sorted by name without regard to case.
    const QFileInfoList files =
        dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& info : files) {
        m_entries.push_back(Entry{info.absoluteFilePath(), info.fileName()});
    }
}

QIcon CDlgManual::GetFileIcon(const QString& path) {
    // By the name's type only; the file itself is not opened.
    static const QMimeDatabase mimes;
    const QMimeType type = mimes.mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    // Qt's generic file icon is the last fallback, after the type's specific theme icon and then
    // its generic theme icon.
    const QIcon fallback = QFileIconProvider().icon(QFileIconProvider::File);
    return QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName(), fallback));
}

void CDlgManual::OnItemDoubleClick(int row) {
    // A row outside the entries, such as -1, or a missing opener leaves the double-click without
    // effect.
    if (row < 0 || row >= static_cast<int>(m_entries.size()) || !m_open) {
        return;
    }
    const Entry& entry = m_entries[static_cast<size_t>(row)];
    if (m_open(entry.fullPath)) {
        return;
    }
    // No desktop program took the file: say so rather than leave the double-click unanswered.
    ShowNotice(this, QStringLiteral("\"%1\" could not be opened.").arg(entry.fileName),
               QStringLiteral("No program on this computer is set up to open this type of file. "
                              "Install a viewer for it (for example a PDF reader), then open the "
                              "manual again.\n\nThe file is at:\n%1")
                   .arg(QDir::toNativeSeparators(entry.fullPath)));
}

void CDlgManual::OnPanelTimer(int id) {
    if (id == kTimerScan) {
        StopPanelTimer(kTimerScan);
        ScanManualFolder(m_folder);
        FillList();
    } else if (id == kTimerShow) {
        // The panel is shown again in its current area, and the timer is then stopped so that it
        // fires once.
        ShowInArea(Area());
        StopPanelTimer(kTimerShow);
    }
}

}  // namespace kestrix
