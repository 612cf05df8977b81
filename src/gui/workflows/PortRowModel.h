#pragma once

#include <QAbstractTableModel>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QTimer>
#include <memory>
#include <mutex>
#include <vector>

#include "core/workflows/RunResult.h"

class QTableView;

namespace kestrix {

// What a Status cell means, told by the run with its text: the row model never reads it out of
// the words.
struct PortRowMark {
    int percent = -1;  // the share written, as CPortRowModel::kPercentRole
    int verdict = 0;   // as CPortRowModel::kVerdictRole
    bool operator==(const PortRowMark&) const = default;
};

// The rows of a port run's list ("Port No", ..., "Status"; the status is the last column).
//
// The run tells of its rows from its workers and the port watch, up to eight ports at full
// speed. Each call only queues a change; the GUI thread applies what has gathered once per
// frame, a burst of percentages of one row costing a single repaint of it. Calls keep their
// order, so a row's indices are those the run meant.
// Every thread of the program and the order locks are taken in: docs/threads.md.
class CPortRowModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    // A row's share of the work done while its image is written ("Upgrading... N%"); -1 when
    // none.
    static constexpr int kPercentRole = Qt::UserRole + 1;
    // 1 for an OK verdict, -1 for an NG verdict, 0 while the row is at work.
    static constexpr int kVerdictRole = Qt::UserRole + 2;
    static constexpr int kFrameMs = 16;

    using Mark = PortRowMark;
    static Mark MarkOf(const RowStatus& status);

    // What a run's observer feeds; safe to call from any thread, and after the model has gone
    // (the calls are then dropped).
    class Feed {
      public:
        void RowAdded(size_t index, QStringList cells);
        void RowStatus(size_t index, QString status, Mark mark = {});
        void RowRemoved(size_t index);
        // A message box of the run ("Read file fail!", where a pulled device stopped).
        void Message(QString text);
        // The batch run's last row went: the window closes.
        void CloseRequested();
        // The multi-port run's Start button.
        void StartButton(QString caption, bool enabled);
        void RunEnded();

      private:
        friend class CPortRowModel;
        struct Op {
            enum Kind { Added, Status, Removed, Message, Close, Button, Ended } kind;
            size_t index = 0;
            QStringList cells;  // Added: the cells; Status/Message/Button: one text
            bool flag = false;
            Mark mark;  // Status
        };
        void Push(Op op);

        std::mutex mutex_;
        CPortRowModel* model_ = nullptr;
        std::vector<Op> pending_;
        bool scheduled_ = false;
    };

    explicit CPortRowModel(QStringList headers, QObject* parent = nullptr);
    ~CPortRowModel() override;

    std::shared_ptr<Feed> GetFeed() const { return m_feed; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    QString Cell(int row, int column) const;
    QString Status(int row) const { return Cell(row, columnCount() - 1); }
    // The first row whose first cell is `port` (and, when given, whose second is `file`).
    int FindRow(const QString& port, const QString& file = {}) const;
    // Applies what has gathered at once (tests and the close path).
    void FlushNow() { Flush(); }

    // For the GUI benchmark: frames applied and changes they carried.
    size_t FramesApplied() const { return m_frames; }
    size_t ChangesApplied() const { return m_changes; }

    // Sets up a list view the way the skin draws it: grid lines, whole-row selection, the
    // verdict colours and a thin progress bar under the status while a row is written.
    static void StyleView(QTableView* view, const std::vector<int>& widths);
    void SetAlignments(std::vector<Qt::Alignment> alignments) {
        m_alignments = std::move(alignments);
    }

  signals:
    void MessageArrived(const QString& text);
    void CloseRequested();
    void StartButtonChanged(const QString& caption, bool enabled);
    void RunEnded();

  private:
    void Flush();

    QStringList m_headers;
    struct Row {
        QStringList cells;
        Mark mark;  // of the Status cell, the last
    };
    std::vector<Row> m_rows;
    std::vector<Qt::Alignment> m_alignments;
    std::shared_ptr<Feed> m_feed;
    QTimer m_frame;
    size_t m_frames = 0;
    size_t m_changes = 0;
    friend class Feed;
};

// Draws the status cell: its text in the verdict's colour over a progress bar while a row is
// being written.
class CPortStatusDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};

}  // namespace kestrix
