#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <vector>

#include "gui/controls/PanelBase.h"

class QLabel;
class QLineEdit;
class QTableView;

namespace kestrix {

// Rows of the trouble-code table: code and description, in file order.
class CDtcTableModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    struct Row {
        QString code;
        QString description;
    };
    using QAbstractTableModel::QAbstractTableModel;

    void SetRows(std::vector<Row> rows);
    const std::vector<Row>& Rows() const { return m_rows; }
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

  private:
    std::vector<Row> m_rows;
};

// The trouble-code page: the whole table of "DtcLookup/OBDII.txt" in two columns, and a
// five-character search that selects the first code beginning with the typed text and brings
// it to the top of the list.
class CDlgDtcLookup : public CPanelBase {
    Q_OBJECT
  public:
    static constexpr int kBackgroundId = 317;
    static constexpr int kMaxSearch = 5;
    static constexpr int kCodeBytes = 5;
    static constexpr int kDescriptionOffset = 6;
    static constexpr const char* kTableFile = "DtcLookup/OBDII.txt";

    // tablePath empty: the table in the program folder.
    explicit CDlgDtcLookup(QWidget* owner, const QString& tablePath = QString());

    // Reads the table once, when the main window creates the panel; false (after the message)
    // when the file cannot be opened.
    bool LoadTable();
    void OnSearchChanged();

    // Splits one line of the table into its code and description; a table that is not valid
    // UTF-8 is read as Windows-1252, the code page such tables were written in.
    static CDtcTableModel::Row ParseLine(const QByteArray& line, bool utf8 = true);
    static QString FromWindows1252(const QByteArray& bytes);

    void ShowInArea(const QRect& area) override;
    // Shown while the typed text matches no code.
    QLabel* NoMatchLabel() const { return m_noMatch; }

    QLineEdit* SearchField() const { return m_search; }
    QTableView* List() const { return m_list; }
    int GetFoundRow() const { return m_foundRow; }
    int GetLastRow() const { return m_lastRow; }
    // The row shown at the top of the list.
    int TopRow() const;
    QString TablePath() const { return m_tablePath; }

  protected:
    void showEvent(QShowEvent* event) override;
    // Shows "OBDII lib open failure！" and where the table was looked for; a test replaces it.
    virtual void ReportOpenFailure();

  private:
    QString m_searchText;
    QTableView* m_list;
    CDtcTableModel* m_model;
    QLineEdit* m_search;
    QLabel* m_label;
    QLabel* m_noMatch;
    int m_lastRow = -1;
    int m_foundRow = 0;
    QString m_tablePath;
};

}  // namespace kestrix
