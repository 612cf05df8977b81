/*
 * Keeps a port run's rows for a table view and fills them from other threads in batches. Feed
 * calls append an Op under the feed's mutex. The first Op since the last flush queues a start of
 * the single-shot frame timer on the model's thread. When the timer fires, Flush takes every
 * pending Op at once and applies them in order, merging status updates that fall between row
 * insertions and removals. data exposes the verdict colour, weight and percent that
 * CPortStatusDelegate draws.
 */
#include "gui/workflows/PortRowModel.h"

#include <QApplication>
#include <QHeaderView>
#include <QPainter>
#include <QTableView>
#include <algorithm>
#include <map>

namespace kestrix {

namespace {

// The verdict colours: OK in the accent blue, NG in red, readable on white and on the
// selection tint.
const QColor kOkColour(0x15, 0x5F, 0xB0);
const QColor kNgColour(0xC0, 0x2B, 0x24);
const QColor kBarTrack(0xE3, 0xEF, 0xFC);
const QColor kBarFill(0x3C, 0x8E, 0xE8);

}  // namespace

void CPortRowModel::Feed::Push(Op op) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once the model has detached, every change is dropped here.
    if (model_ == nullptr) return;
    pending_.push_back(std::move(op));
    // scheduled_ stays set until Flush clears it under this lock, so fifty changes in one frame
    // queue a single timer start.
    if (scheduled_) return;
    scheduled_ = true;
    // The first change of a frame arms the frame timer on the GUI thread; later ones only
    // gather. The model clears `model_` under this lock before it goes, and Qt drops a call
    // posted to an object that has been deleted.
    CPortRowModel* model = model_;
    // `model` was read under the lock; it is the address the destructor clears before the object
    // goes.
    QMetaObject::invokeMethod(
        model, [model] { model->m_frame.start(); }, Qt::QueuedConnection);
}

void CPortRowModel::Feed::RowAdded(size_t index, QStringList cells) {
    // Fields in Op order: kind, index, cells, flag, mark.
    Push({Op::Added, index, std::move(cells), false, {}});
}
void CPortRowModel::Feed::RowStatus(size_t index, QString status, Mark mark) {
    Push({Op::Status, index, {std::move(status)}, false, mark});
}
void CPortRowModel::Feed::RowRemoved(size_t index) {
    Push({Op::Removed, index, {}, false, {}});
}
void CPortRowModel::Feed::Message(QString text) {
    Push({Op::Message, 0, {std::move(text)}, false, {}});
}
void CPortRowModel::Feed::CloseRequested() {
    Push({Op::Close, 0, {}, false, {}});
}
void CPortRowModel::Feed::StartButton(QString caption, bool enabled) {
    Push({Op::Button, 0, {std::move(caption)}, enabled, {}});
}
void CPortRowModel::Feed::RunEnded() {
    Push({Op::Ended, 0, {}, false, {}});
}

CPortRowModel::CPortRowModel(QStringList headers, QObject* parent)
    : QAbstractTableModel(parent), m_headers(std::move(headers)), m_feed(std::make_shared<Feed>()) {
    // The feed is shared, so workers holding it outlive the model; this pointer is how it reaches
    // the model until the destructor clears it.
    m_feed->model_ = this;
    // Single-shot and restarted only by Push, so the first change of a frame is applied about
    // kFrameMs later.
    m_frame.setSingleShot(true);
    m_frame.setInterval(kFrameMs);
    m_frame.setTimerType(Qt::PreciseTimer);
    connect(&m_frame, &QTimer::timeout, this, &CPortRowModel::Flush);
}

CPortRowModel::~CPortRowModel() {
    // A Push racing the destructor either lands before this and is cleared, or finds model_ null
    // afterwards.
    std::lock_guard<std::mutex> lock(m_feed->mutex_);
    m_feed->model_ = nullptr;
    m_feed->pending_.clear();
}

void CPortRowModel::Flush() {
    std::vector<Feed::Op> ops;
    {
        std::lock_guard<std::mutex> lock(m_feed->mutex_);
        // The swap empties the queue under the lock, so workers never wait while views update.
        // Clearing scheduled_ lets the next Push arm the timer again.
        ops.swap(m_feed->pending_);
        m_feed->scheduled_ = false;
    }
    // Stops the timer when FlushNow runs while a frame is still armed.
    m_frame.stop();
    if (ops.empty()) return;
    ++m_frames;
    // Counts every Op received, including status updates that are merged away below.
    m_changes += ops.size();
    const int statusColumn = columnCount() - 1;
    // Status changes between two row insertions or removals only need their last text each,
    // and one repaint of the rows they span.
    std::map<size_t, std::pair<QString, Mark>> statuses;
    // Writes the gathered statuses and emits one dataChanged over the span they touch. For
    // example, statuses for rows 2 and 5 repaint rows 2 to 5 of the status column.
    auto applyStatuses = [&] {
        if (statuses.empty()) return;
        size_t first = SIZE_MAX, last = 0;
        for (auto& [index, status] : statuses) {
            // A status for a row that no longer exists is skipped.
            if (index >= m_rows.size()) continue;
            // The status is the last cell; Added pads every row to the header count.
            m_rows[index].cells.back() = std::move(status.first);
            m_rows[index].mark = status.second;
            first = std::min(first, index);
            last = std::max(last, index);
        }
        statuses.clear();
        if (first != SIZE_MAX)
            emit dataChanged(this->index(static_cast<int>(first), statusColumn),
                             this->index(static_cast<int>(last), statusColumn));
    };
    for (Feed::Op& op : ops) {
        switch (op.kind) {
            case Feed::Op::Status:
                // A later status for the same row replaces an earlier one, so 10%, 20%, 30% in one
                // frame leave only 30%.
                statuses[op.index] = {op.cells.value(0), op.mark};
                break;
            case Feed::Op::Added: {
                // Pending statuses use the indices from before this insertion; applying them
                // afterwards would land on shifted rows.
                applyStatuses();
                // An index past the end appends the row.
                const size_t at = std::min(op.index, m_rows.size());
                QStringList cells = std::move(op.cells);
                while (cells.size() < m_headers.size()) cells.append(QString());
                // The begin/end pair keeps the views and the sorting proxy in step with m_rows.
                beginInsertRows({}, static_cast<int>(at), static_cast<int>(at));
                m_rows.insert(m_rows.begin() + static_cast<std::ptrdiff_t>(at),
                              Row{std::move(cells), {}});
                endInsertRows();
                break;
            }
            case Feed::Op::Removed:
                applyStatuses();
                // Removing a row that does not exist does nothing.
                if (op.index < m_rows.size()) {
                    beginRemoveRows({}, static_cast<int>(op.index), static_cast<int>(op.index));
                    m_rows.erase(m_rows.begin() + static_cast<std::ptrdiff_t>(op.index));
                    endRemoveRows();
                }
                break;
            case Feed::Op::Message:
                // Statuses are applied before each signal, so listeners see the table as it stood
                // at that point in the run.
                applyStatuses();
                emit MessageArrived(op.cells.value(0));
                break;
            case Feed::Op::Close:
                applyStatuses();
                emit CloseRequested();
                break;
            case Feed::Op::Button:
                applyStatuses();
                emit StartButtonChanged(op.cells.value(0), op.flag);
                break;
            case Feed::Op::Ended:
                applyStatuses();
                emit RunEnded();
                break;
        }
    }
    // Applies the statuses that arrived after the last insertion, removal or signal.
    applyStatuses();
}

int CPortRowModel::rowCount(const QModelIndex& parent) const {
    // A flat table: any valid parent has no child rows.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int CPortRowModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_headers.size());
}

QVariant CPortRowModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
    const Row& row = m_rows[static_cast<size_t>(index.row())];
    const QString& text = row.cells[index.column()];
    const bool statusColumn = index.column() == columnCount() - 1;
    switch (role) {
        case Qt::DisplayRole:
            return text;
        case Qt::ToolTipRole:
            // Only the status cell, the one most likely to be elided, gets a tooltip.
            return statusColumn ? QVariant(text) : QVariant();
        case Qt::TextAlignmentRole: {
            const size_t c = static_cast<size_t>(index.column());
            // Columns without a set alignment fall back to left; vertical centring is always
            // added.
            const Qt::Alignment a = c < m_alignments.size() ? m_alignments[c] : Qt::AlignLeft;
            return QVariant::fromValue(a | Qt::AlignVCenter);
        }
        case Qt::ForegroundRole: {
            if (!statusColumn) return {};
            // A positive verdict shows the OK colour and a negative one the NG colour; 0 leaves
            // the view's default.
            if (row.mark.verdict > 0) return kOkColour;
            if (row.mark.verdict < 0) return kNgColour;
            return {};
        }
        case Qt::FontRole: {
            // Bold only once the row has a verdict.
            if (!statusColumn || row.mark.verdict == 0) return {};
            QFont f = QApplication::font();
            f.setWeight(QFont::DemiBold);
            return f;
        }
        case kPercentRole:
            // Other columns report -1, so no bar is drawn there.
            return statusColumn ? row.mark.percent : -1;
        case kVerdictRole:
            return row.mark.verdict;
        default:
            return {};
    }
}

QVariant CPortRowModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
    if (role == Qt::DisplayRole) return m_headers[section];
    if (role == Qt::TextAlignmentRole) {
        const size_t c = static_cast<size_t>(section);
        const Qt::Alignment a = c < m_alignments.size() ? m_alignments[c] : Qt::AlignLeft;
        return QVariant::fromValue(a | Qt::AlignVCenter);
    }
    return {};
}

QString CPortRowModel::Cell(int row, int column) const {
    // Out-of-range coordinates give an empty string rather than failing.
    if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount()) return {};
    return m_rows[static_cast<size_t>(row)].cells[column];
}

int CPortRowModel::FindRow(const QString& port, const QString& file) const {
    for (size_t i = 0; i < m_rows.size(); ++i) {
        // value() gives an empty string for a missing cell. An empty `file` matches any second
        // cell.
        if (m_rows[i].cells.value(0) != port) continue;
        if (!file.isEmpty() && m_rows[i].cells.value(1) != file) continue;
        return static_cast<int>(i);
    }
    return -1;
}

CPortRowModel::Mark CPortRowModel::MarkOf(const RowStatus& status) {
    Mark mark;
    mark.percent = status.percent;
    // Percent is always copied. The verdict is set only once the result has ended: 1 if done,
    // otherwise -1; a running row keeps 0.
    if (status.result.Ended()) mark.verdict = status.result.IsDone() ? 1 : -1;
    return mark;
}

void CPortRowModel::StyleView(QTableView* view, const std::vector<int>& widths) {
    view->setShowGrid(true);
    view->setGridStyle(Qt::SolidLine);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setWordWrap(false);
    view->setTextElideMode(Qt::ElideRight);
    view->setAlternatingRowColors(false);
    view->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->verticalHeader()->hide();
    view->verticalHeader()->setDefaultSectionSize(24);
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->horizontalHeader()->setHighlightSections(false);
    view->horizontalHeader()->setStretchLastSection(true);
    view->horizontalHeader()->setSectionsClickable(false);
    // Columns beyond `widths` keep their default width; the last stretches anyway.
    for (size_t i = 0; i < widths.size(); ++i) view->setColumnWidth(static_cast<int>(i), widths[i]);
    // The bar delegate needs the model already set, to find the last column; the view owns the
    // delegate as its parent.
    if (view->model() != nullptr)
        view->setItemDelegateForColumn(view->model()->columnCount() - 1,
                                       new CPortStatusDelegate(view));
    view->setStyleSheet(QStringLiteral(
        "QTableView { background: #FFFFFF; border: 1px solid #D3DAE1; gridline-color: #E3E8ED;"
        " color: #22303A; selection-background-color: #E3EFFC; selection-color: #22303A; }"
        "QHeaderView::section { background: #EEF2F5; color: #3B4A55; border: none;"
        " border-right: 1px solid #D3DAE1; border-bottom: 1px solid #D3DAE1; padding: 4px 6px;"
        " font-weight: 600; }"));
}

void CPortStatusDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    // Any negative percent, as on rows not being written, skips the bar.
    const int percent = index.data(CPortRowModel::kPercentRole).toInt();
    if (percent >= 0) {
        // A thin bar along the cell's foot: the row's progress at a glance, its text kept.
        const QRect r = option.rect.adjusted(6, option.rect.height() - 6, -8, -3);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        painter->setPen(Qt::NoPen);
        painter->setBrush(kBarTrack);
        painter->drawRoundedRect(r, 1.5, 1.5);
        QRect fill = r;
        // Integer share of the track, clamped to 0–100: a 100-pixel track at 45% fills 45 pixels.
        fill.setWidth(r.width() * std::clamp(percent, 0, 100) / 100);
        painter->setBrush(kBarFill);
        // At 0% only the track is drawn.
        if (fill.width() > 0) painter->drawRoundedRect(fill, 1.5, 1.5);
        painter->restore();
    }
    QStyleOptionViewItem o(option);
    // Lifts the text 4 pixels clear of the bar and pads it 2 pixels on the left.
    o.rect.adjust(2, 0, 0, percent >= 0 ? -4 : 0);
    QStyledItemDelegate::paint(painter, o, index);
}

}  // namespace kestrix
