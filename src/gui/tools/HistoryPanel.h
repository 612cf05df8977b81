#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <memory>
#include <vector>

#include "core/history/HistoryStore.h"
#include "gui/controls/PanelBase.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace kestrix {

// One page of the upgrade history, as the table shows it.
class CHistoryModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum Column { Started, Product, Port, Outcome, Step, File, Verdict, Handheld, Duration, Count };
    using QAbstractTableModel::QAbstractTableModel;

    void SetRows(std::vector<history::UpgradeRecord> rows);
    const std::vector<history::UpgradeRecord>& Rows() const { return m_rows; }
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // The column the rows are sorted by and the order: its title carries the arrow (down when
    // the rows go from the largest, the newest first), drawn by the page rather than by the
    // style, whose arrow does not say the order the same way everywhere.
    void SetSortShown(int column, bool ascending);

  private:
    std::vector<history::UpgradeRecord> m_rows;
    int m_sortColumn = Started;
    bool m_ascending = false;
};

// The History page: the upgrades recorded on this station, newest first, a page at a time,
// filtered by product, outcome and date, sorted by any column, and exported as CSV. Every
// query runs off the GUI thread; the page reads again when a run's attempt has been recorded.
class CHistoryPanel : public CPanelBase {
    Q_OBJECT
  public:
    static constexpr int kBackgroundId = 319;
    static constexpr int kPageRows = 200;

    // `path` empty: the history the settings choose.
    explicit CHistoryPanel(QWidget* owner, const QString& path = QString());

    // Reads the current page again (off the GUI thread).
    void Refresh();
    // Writes every row that passes the filters to `file`, off the GUI thread.
    void ExportTo(const QString& file);

    history::HistoryFilter Filter() const;
    CHistoryModel* Model() const { return m_model; }
    QTableView* Table() const { return m_table; }
    QComboBox* OutcomeBox() const { return m_outcome; }
    QComboBox* DateBox() const { return m_dates; }
    QLineEdit* ProductBox() const { return m_product; }
    QLabel* PageLabel() const { return m_pageLabel; }
    QLabel* NoticeLabel() const { return m_notice; }
    int64_t TotalRows() const { return m_total; }
    // Queries answered so far, for tests that wait for one.
    int Answers() const { return m_answers; }

  signals:
    void Answered();
    void Exported(const QString& message);

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    // Each column as wide as what it holds (a port's whole COM number, the longest outcome),
    // the file and the verdict sharing the rest: the table fits the page without a horizontal
    // scroll.
    void FitColumns();
    void OnExportClicked();
    void Turn(int pages);

    // The store, opened by the first query that needs it and kept for the next ones; shared
    // with the queries off the GUI thread, so that it outlives the page while one runs.
    struct Store;
    std::shared_ptr<Store> m_store;
    QString m_path;
    CHistoryModel* m_model;
    QTableView* m_table;
    QLineEdit* m_product;
    QComboBox* m_outcome;
    QComboBox* m_dates;
    QPushButton* m_export;
    QPushButton* m_previous;
    QPushButton* m_next;
    QLabel* m_pageLabel;
    QLabel* m_notice;
    int64_t m_offset = 0;
    int64_t m_total = 0;
    int m_generation = 0;  // a later query's answer replaces an earlier one's
    int m_answers = 0;
    bool m_stale = true;  // read again when next shown
    history::HistoryFilter::Sort m_sort = history::HistoryFilter::Sort::Started;
    bool m_ascending = false;
};

}  // namespace kestrix
