/*
 * Shows the upgrade history as a paged, sortable and filterable table, and exports it to CSV.
 * Filter() turns the three filter controls, the header's sort and the page offset into a
 * HistoryFilter. Refresh() hands that filter to a worker thread, which opens the store through the
 * shared Store holder, counts every matching row and fetches one page. The answer returns to the
 * UI thread to fill CHistoryModel, the notice and the page buttons, and a generation number
 * ensures that only the latest query's answer is applied. ExportTo runs the same filter without
 * paging on a worker and writes the rows through QSaveFile.
 */
#include "gui/tools/HistoryPanel.h"

#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSaveFile>
#include <QStringList>
#include <QStyle>
#include <QTableView>
#include <algorithm>
#include <mutex>

#include "core/history/HistoryRecorder.h"
#include "core/history/SqliteStore.h"
#include "gui/controls/SelectionLook.h"
#include "gui/workflows/OffThread.h"
#include "gui/workflows/RunHistory.h"

namespace kestrix {

namespace {

using history::HistoryFilter;
using history::Outcome;
using history::UpgradeRecord;

constexpr int kRowHeight = 20;
constexpr int kCellPadding = 12;  // the cell's margins and a little air
// The widest text each fixed column is sized for; the file and the verdict share what is left.
constexpr const char* kWidest[CHistoryModel::Count] = {
    "2026-12-31 23:59", "KORA002",    "COM288", "interrupted", "identify", "", "",
    "KORA002",          "59 min 59 s"};
// The file gets this share of what is left beside the verdict, never below its minimum.
constexpr int kFileShare = 38;  // percent
constexpr int kFileMinimum = 64;
// The arrow beside the sorted column's title.
const QString kArrowUp = QStringLiteral(" \u25B2");
const QString kArrowDown = QStringLiteral(" \u25BC");

// This is what a worker hands back to the UI thread: one page of rows, the count of all matching
// rows, and an error message that stays empty on success.
struct Answer {
    std::vector<UpgradeRecord> rows;
    int64_t total = 0;
    std::string error;
};

// Durations are rounded to the nearest second. For example, 89,500 ms becomes 90 s, shown as "1
// min 30 s", and 61,000 ms shows as "1 min 01 s" with the seconds padded to two digits. Zero or
// negative input gives an empty cell.
QString DurationText(int64_t ms) {
    if (ms <= 0) return {};
    const int64_t s = (ms + 500) / 1000;
    return s < 60 ? QStringLiteral("%1 s").arg(s)
                  : QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

// Done is green, failed is red, and cancelled or pulled is amber; running, interrupted and any
// other value fall through to the grey below.
QColor OutcomeColour(Outcome o) {
    switch (o) {
        case Outcome::Done:
            return QColor(0x1E, 0x7B, 0x34);
        case Outcome::Failed:
            return QColor(0xC0, 0x2B, 0x24);
        case Outcome::Cancelled:
        case Outcome::Pulled:
            return QColor(0xA8, 0x62, 0x00);
        case Outcome::Running:
        case Outcome::Interrupted:
            break;
    }
    return QColor(0x5F, 0x67, 0x73);
}

}  // namespace

// The panel and every worker lambda share this holder through a shared_ptr, so it stays alive for
// a query still running after the panel is gone.
struct CHistoryPanel::Store {
    explicit Store(std::string path) : path(std::move(path)) {}

    // The open store, opening it when none is; none with the reason in `error`. One that
    // could not be opened is tried again by the next query.
    std::shared_ptr<history::HistoryStore> Get(std::string* error) {
        // The mutex serialises workers that reach this point at the same moment, so only one of
        // them opens the store.
        std::lock_guard<std::mutex> lock(mutex);
        if (!store) {
            history::StoreError e;
            store = path.empty() ? history::OpenConfiguredStore(&e)
                                 : history::SqliteStore::Open(path, &e);
            if (!store) *error = e.message;
        }
        return store;
    }

    const std::string path;  // empty: the store the settings choose
    std::mutex mutex;
    std::shared_ptr<history::HistoryStore> store;
};

// A full model reset is used because a new page replaces every row.
void CHistoryModel::SetRows(std::vector<UpgradeRecord> rows) {
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

int CHistoryModel::rowCount(const QModelIndex& parent) const {
    // The model is a flat table, so only the invalid root index has children.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int CHistoryModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : Count;
}

QVariant CHistoryModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const UpgradeRecord& r = m_rows[static_cast<size_t>(index.row())];
    // Only the Outcome column is coloured; any other foreground request falls through to the empty
    // value returned below.
    if (role == Qt::ForegroundRole && index.column() == Outcome) return OutcomeColour(r.outcome);
    if (role == Qt::ToolTipRole) {
        if (index.column() == File) {
            return QStringLiteral("%1\nSHA-256 %2")
                .arg(QString::fromStdString(r.filePath), QString::fromStdString(r.fileSha256));
        }
        if (index.column() == Started) {
            return QStringLiteral("%1\n%2 (UTC)")
                .arg(QString::fromStdString(history::LocalTimeText(r.startedUtcMs)),
                     QString::fromStdString(history::IsoUtc(r.startedUtcMs)));
        }
        // A cell cut short by its column is read whole here, with what the page has no column
        // for: the handheld's own name, how long the attempt took, and the station.
        QStringList more;
        if (!r.handheldName.empty())
            more << QStringLiteral("handheld %1").arg(QString::fromStdString(r.handheldName));
        if (r.durationMs > 0) more << DurationText(r.durationMs);
        more << QStringLiteral("station %1").arg(QString::fromStdString(r.station));
        // This calls data() again for the display text, so the tooltip's first line always matches
        // the cell, followed by the extras joined with commas.
        return QStringLiteral("%1\n%2").arg(data(index, Qt::DisplayRole).toString(),
                                            more.join(QStringLiteral(", ")));
    }
    if (role != Qt::DisplayRole) return {};
    switch (index.column()) {
        case Started:
            // To the minute: the seconds are in the tooltip.
            return QString::fromStdString(history::LocalTimeText(r.startedUtcMs)).left(16);
        case Product:
            return QString::fromStdString(r.product);
        case Port:
            return QString::fromStdString(r.port);
        case Outcome:
            return QString::fromLatin1(history::OutcomeName(r.outcome));
        case Step:
            return QString::fromStdString(r.step);
        case File:
            return QString::fromStdString(r.fileName);
        case Verdict:
            // simplified() folds line breaks and runs of spaces into single spaces, so a
            // multi-line verdict stays on one row.
            return QString::fromStdString(r.verdict).simplified();
        case Handheld:
            return QString::fromStdString(r.handheldName);
        case Duration:
            return DurationText(r.durationMs);
        default:
            return {};
    }
}

QVariant CHistoryModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Vertical headers and sections outside the nine columns have no data.
    if (orientation != Qt::Horizontal || section < 0 || section >= Count) return {};
    // A first click on the time or the duration shows the largest first, as the page opens.
    if (role == Qt::InitialSortOrderRole) {
        return static_cast<int>(section == Started || section == Duration ? Qt::DescendingOrder
                                                                          : Qt::AscendingOrder);
    }
    if (role != Qt::DisplayRole) return {};
    static const char* const kNames[Count] = {"Started", "Product", "Port",     "Outcome", "Step",
                                              "File",    "Verdict", "Handheld", "Duration"};
    const QString name = QString::fromLatin1(kNames[section]);
    // Only the sorted column's title carries an arrow: up when ascending, down when descending.
    if (section != m_sortColumn) return name;
    return name + (m_ascending ? kArrowUp : kArrowDown);
}

void CHistoryModel::SetSortShown(int column, bool ascending) {
    m_sortColumn = column;
    m_ascending = ascending;
    // Every section is announced as changed because the arrow may move from the old sorted column
    // to a new one.
    emit headerDataChanged(Qt::Horizontal, 0, Count - 1);
}

CHistoryPanel::CHistoryPanel(QWidget* owner, const QString& path)
    : CPanelBase(kBackgroundId, owner),
      m_store(std::make_shared<Store>(path.toStdString())),
      m_path(path) {
    // Each caption is right-aligned and placed just left of the control it names, on the filter
    // row at y 42.
    auto label = [this](const QString& text, int x, int width) {
        auto* l = new QLabel(text, this);
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        l->setGeometry(x, 42, width, 24);
    };
    label(QStringLiteral("Product"), 14, 52);
    m_product = new QLineEdit(this);
    m_product->setPlaceholderText(QStringLiteral("any"));
    m_product->setClearButtonEnabled(true);
    m_product->setGeometry(70, 42, 96, 24);
    label(QStringLiteral("Outcome"), 170, 58);
    m_outcome = new QComboBox(this);
    m_outcome->addItem(QStringLiteral("Any"));
    // Each item carries its Outcome as int data, while the leading "Any" item carries none;
    // Filter() tells them apart by index 0.
    for (Outcome o : {Outcome::Done, Outcome::Failed, Outcome::Cancelled, Outcome::Pulled,
                      Outcome::Interrupted, Outcome::Running}) {
        m_outcome->addItem(QString::fromLatin1(history::OutcomeName(o)), static_cast<int>(o));
    }
    m_outcome->setGeometry(232, 42, 102, 24);
    label(QStringLiteral("Started"), 336, 54);
    m_dates = new QComboBox(this);
    // The data is a count of days back, including today, and 0 means no date limit; Filter() turns
    // this count into a start time.
    m_dates->addItem(QStringLiteral("Any time"), 0);
    m_dates->addItem(QStringLiteral("Today"), 1);
    m_dates->addItem(QStringLiteral("Last 7 days"), 7);
    m_dates->addItem(QStringLiteral("Last 30 days"), 30);
    m_dates->addItem(QStringLiteral("Last 365 days"), 365);
    m_dates->setGeometry(394, 42, 112, 24);
    m_export = new QPushButton(QStringLiteral("Export CSV\u2026"), this);
    m_export->setGeometry(515, 41, 102, 26);

    m_model = new CHistoryModel(this);
    m_table = new QTableView(this);
    m_table->setModel(m_model);
    m_table->setGeometry(17, 74, 598, 378);
    m_table->verticalHeader()->hide();
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_table->verticalHeader()->setDefaultSectionSize(kRowHeight);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setWordWrap(false);
    m_table->setFrameShape(QFrame::NoFrame);
    m_table->setAlternatingRowColors(true);
    QHeaderView* header = m_table->horizontalHeader();
    header->setHighlightSections(false);
    // The header keeps the sort (a click flips it) but the arrow is the title's own.
    header->setSortIndicatorShown(false);
    header->setSectionsClickable(true);
    // This is set before the sortIndicatorChanged connection below, so the starting sort triggers
    // no query of its own.
    header->setSortIndicator(CHistoryModel::Started, Qt::DescendingOrder);
    m_table->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_table->setTextElideMode(Qt::ElideRight);
    // Nine columns do not fit the page with a verdict that can be read: the handheld's name
    // (nearly always the product's) and the duration are in each row's tooltip and the export.
    m_table->setColumnHidden(CHistoryModel::Handheld, true);
    m_table->setColumnHidden(CHistoryModel::Duration, true);
    // Column widths are fitted once, here, against the table's fixed geometry; the two hidden
    // columns are already set, so they take no width.
    FitColumns();
    KeepSelectionVisible(m_table);

    m_notice = new QLabel(this);
    m_notice->setAlignment(Qt::AlignCenter);
    m_notice->setWordWrap(true);
    m_notice->setGeometry(40, 220, 552, 60);
    m_notice->setStyleSheet(QStringLiteral("color: #5F6773;"));
    m_notice->hide();

    m_pageLabel = new QLabel(this);
    m_pageLabel->setGeometry(17, 458, 480, 24);
    m_previous = new QPushButton(QStringLiteral("\u25C0"), this);
    m_previous->setToolTip(QStringLiteral("Newer rows"));
    m_previous->setGeometry(527, 458, 42, 24);
    m_next = new QPushButton(QStringLiteral("\u25B6"), this);
    m_next->setToolTip(QStringLiteral("Older rows"));
    m_next->setGeometry(573, 458, 42, 24);

    // Any change of filter or sort returns to the first page, because the old offset referred to a
    // different list.
    auto restart = [this] {
        m_offset = 0;
        Refresh();
    };
    connect(m_product, &QLineEdit::textChanged, this, restart);
    connect(m_outcome, &QComboBox::currentIndexChanged, this, restart);
    connect(m_dates, &QComboBox::currentIndexChanged, this, restart);
    connect(header, &QHeaderView::sortIndicatorChanged, this,
            [this, restart](int column, Qt::SortOrder order) {
                // The cast relies on HistoryFilter::Sort numbering its values in the same order as
                // the model's columns.
                m_sort = static_cast<HistoryFilter::Sort>(column);
                m_ascending = order == Qt::AscendingOrder;
                m_model->SetSortShown(column, m_ascending);
                restart();
            });
    // Previous steps towards offset 0 and Next steps forward; Turn ignores a step that falls
    // outside the last known total.
    connect(m_previous, &QPushButton::clicked, this, [this] { Turn(-1); });
    connect(m_next, &QPushButton::clicked, this, [this] { Turn(1); });
    connect(m_export, &QPushButton::clicked, this, &CHistoryPanel::OnExportClicked);
    // A run's attempt written: read again now if the page is on screen, else when it shows.
    connect(&CRunHistory::Instance(), &CRunHistory::Recorded, this, [this] {
        if (isVisible())
            Refresh();
        else
            m_stale = true;
    });
}

void CHistoryPanel::FitColumns() {
    QHeaderView* header = m_table->horizontalHeader();
    const QFontMetrics cells(m_table->font());
    const QFontMetrics titles(header->font());
    // The vertical scroll bar is always there, so that a page that fills up never makes room
    // for it by scrolling sideways.
    constexpr int kSlack = 2;  // a style that draws the bar a pixel wider still fits
    // This is the width left for the columns: the table minus its frame on both sides, the scroll
    // bar and the slack.
    int left = m_table->width() - 2 * m_table->frameWidth() - kSlack -
               m_table->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_table);
    for (int c = 0; c < CHistoryModel::Count; ++c) {
        if (c == CHistoryModel::File || c == CHistoryModel::Verdict || m_table->isColumnHidden(c))
            continue;
        // Room for the arrow whichever column is sorted, so that the columns stay put.
        QString title = m_model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        // Any arrow is stripped and one down arrow is added, so a column is as wide when sorted as
        // when unsorted.
        title.remove(kArrowUp).remove(kArrowDown);
        title += kArrowDown;
        const int width = std::max(cells.horizontalAdvance(QString::fromLatin1(kWidest[c])),
                                   titles.horizontalAdvance(title)) +
                          kCellPadding;
        header->resizeSection(c, width);
        left -= width;
    }
    // File takes 38 percent of the rest, with a floor of 64 px, and Verdict gets the remainder.
    // For example, 300 px left gives 114 and 186, and 100 px left gives 64 and 36. When the floor
    // exceeds what is left, Verdict gets 0.
    const int file = std::max(kFileMinimum, left * kFileShare / 100);
    header->resizeSection(CHistoryModel::File, file);
    header->resizeSection(CHistoryModel::Verdict, std::max(0, left - file));
    // No section stretches, so the computed widths stay exactly as set.
    header->setStretchLastSection(false);
}

HistoryFilter CHistoryPanel::Filter() const {
    HistoryFilter f;
    f.product = m_product->text().trimmed().toStdString();
    if (m_outcome->currentIndex() > 0) {
        f.outcome = static_cast<Outcome>(m_outcome->currentData().toInt());
    }
    if (const int days = m_dates->currentData().toInt(); days > 0) {
        const QDate today = QDate::currentDate();
        // With 1 day, addDays(0) starts at local midnight today. With 7 days, the range starts at
        // the beginning of the day six days back, covering seven calendar days including today.
        f.sinceUtcMs = today.addDays(1 - days).startOfDay().toMSecsSinceEpoch();
    }
    f.sort = m_sort;
    f.ascending = m_ascending;
    // One page means at most kPageRows rows, starting at m_offset.
    f.limit = kPageRows;
    f.offset = m_offset;
    return f;
}

void CHistoryPanel::showEvent(QShowEvent* event) {
    CPanelBase::showEvent(event);
    // Attempts recorded while the page was hidden are read in once it shows.
    if (m_stale) Refresh();
}

void CHistoryPanel::Turn(int pages) {
    const int64_t offset = m_offset + pages * kPageRows;
    // The bound is the total from the last answer, so a step back from offset 0, or a step past
    // the last row, does nothing.
    if (offset < 0 || offset >= m_total) return;
    m_offset = offset;
    Refresh();
}

void CHistoryPanel::Refresh() {
    m_stale = false;
    // With history turned off and no explicit path, no worker runs: the table empties, the notice
    // explains why, and Answered is still counted and emitted as for any answer.
    if (m_path.isEmpty() && history::HistoryTurnedOff()) {
        m_model->SetRows({});
        m_notice->setText(QStringLiteral(
            "The upgrade history is turned off (KESTRIX_HISTORY=off, or history=off in "
            "kestrix.conf). Upgrades are not recorded."));
        m_notice->show();
        m_pageLabel->clear();
        ++m_answers;
        emit Answered();
        return;
    }
    // Each query takes a new generation number, and its answer is applied only if no later query
    // has started in the meantime.
    const int generation = ++m_generation;
    const HistoryFilter filter = Filter();
    RunOffThread(
        this,
        [holder = m_store, filter] {
            Answer a;
            auto store = holder->Get(&a.error);
            if (!store) return a;
            HistoryFilter all = filter;
            // The count uses the same filter without paging, so the total covers every matching
            // row. If the count fails, the page query is skipped.
            all.limit = all.offset = 0;
            if (auto e = store->Count(all, &a.total))
                a.error = e.message;
            else if (auto e2 = store->Query(filter, &a.rows))
                a.error = e2.message;
            return a;
        },
        [this, generation](Answer a) {
            if (generation != m_generation) return;  // a later query is on its way
            ++m_answers;
            m_total = a.total;
            const bool empty = a.rows.empty();
            m_model->SetRows(std::move(a.rows));
            const QLocale locale;
            // An error takes over the notice even when some rows arrived.
            if (!a.error.empty()) {
                m_notice->setText(QString::fromStdString(a.error));
            } else if (empty) {
                // Filter() is read again on the UI thread to tell an empty history apart from
                // filters that exclude every row.
                const HistoryFilter f = Filter();
                m_notice->setText(
                    f.product.empty() && !f.outcome && !f.sinceUtcMs
                        ? QStringLiteral("No upgrade recorded yet. Every upgrade "
                                         "run from Kestrix appears here.")
                        : QStringLiteral("No recorded upgrade matches these filters."));
            }
            m_notice->setVisible(!a.error.empty() || empty);
            // For example, an offset of 100 with 37 rows returned and a total of 137 reads "Rows
            // 101–137 of 137". With a total of zero, the label is empty.
            m_pageLabel->setText(
                m_total == 0 ? QString()
                             : QStringLiteral("Rows %1\u2013%2 of %3")
                                   .arg(locale.toString(static_cast<qlonglong>(m_offset + 1)))
                                   .arg(locale.toString(
                                       static_cast<qlonglong>(m_offset + m_model->rowCount())))
                                   .arg(locale.toString(static_cast<qlonglong>(m_total))));
            m_previous->setEnabled(m_offset > 0);
            // Next stays enabled only while some matching row lies beyond this page.
            m_next->setEnabled(m_offset + kPageRows < m_total);
            emit Answered();
        });
}

void CHistoryPanel::OnExportClicked() {
    const QString file =
        QFileDialog::getSaveFileName(this, QStringLiteral("Export the upgrade history"),
                                     QDir::home().filePath(QStringLiteral("kestrix-history.csv")),
                                     QStringLiteral("CSV files (*.csv)"));
    if (!file.isEmpty()) ExportTo(file);
}

void CHistoryPanel::ExportTo(const QString& file) {
    HistoryFilter filter = Filter();
    // Limit and offset are cleared, as for the count in Refresh, so the file holds every matching
    // row rather than just the page on screen.
    filter.limit = filter.offset = 0;
    // The button stays disabled until the answer comes back, so only one export runs at a time.
    m_export->setEnabled(false);
    RunOffThread(
        this,
        [holder = m_store, filter, file] {
            std::string error;
            auto store = holder->Get(&error);
            std::vector<UpgradeRecord> rows;
            if (!store) return QString::fromStdString(error);
            if (auto e = store->Query(filter, &rows)) return QString::fromStdString(e.message);
            // QSaveFile writes to a separate file and replaces the chosen one only on commit, so a
            // failed export leaves any earlier file untouched.
            QSaveFile out(file);
            if (!out.open(QIODevice::WriteOnly)) {
                return QStringLiteral("%1 could not be written: %2").arg(file, out.errorString());
            }
            // The header line comes first, then one CSV line per record, each ended with CRLF.
            out.write((history::CsvLine(history::ExportColumns()) + "\r\n").c_str());
            for (const auto& r : rows) {
                out.write((history::CsvLine(history::ExportCells(r)) + "\r\n").c_str());
            }
            if (!out.commit()) {
                return QStringLiteral("%1 could not be written: %2").arg(file, out.errorString());
            }
            return QStringLiteral("Exported %1 rows to %2.")
                .arg(QLocale().toString(static_cast<qlonglong>(rows.size())),
                     QDir::toNativeSeparators(file));
        },
        [this](QString message) {
            m_export->setEnabled(true);
            // The result message, whether success or error, replaces the page label until the next
            // query's answer.
            m_pageLabel->setText(message);
            emit Exported(message);
        });
}

}  // namespace kestrix
