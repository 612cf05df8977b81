#include "gui/tools/DlgDtcLookup.h"

#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTableView>
#include <QValidator>

#include "core/packages/ConfigHelper.h"
#include "core/packages/DtcFile.h"
#include "gui/controls/SelectionLook.h"

namespace kestrix {

namespace {

constexpr int kRowHeight = 20;
constexpr int kCodeColumnWidth = 56;

// Letters typed into the search field are turned into upper case as they arrive.
class CUpperCaseValidator : public QValidator {
  public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override {
        input = input.toUpper();
        return Acceptable;
    }
};

}  // namespace

void CDtcTableModel::SetRows(std::vector<Row> rows) {
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

int CDtcTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int CDtcTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 2;
}

QVariant CDtcTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || role != Qt::DisplayRole) {
        return {};
    }
    const Row& row = m_rows[static_cast<size_t>(index.row())];
    return index.column() == 0 ? row.code : row.description;
}

CDlgDtcLookup::CDlgDtcLookup(QWidget* owner, const QString& tablePath)
    : CPanelBase(kBackgroundId, owner), m_tablePath(tablePath) {
    if (m_tablePath.isEmpty()) {
        m_tablePath = QString::fromStdString(CConfigHelper::GetInstance().GetModuleFolder()) +
                      QString::fromLatin1(kTableFile);
    }
    m_model = new CDtcTableModel(this);
    m_list = new QTableView(this);
    m_list->setModel(m_model);
    m_list->horizontalHeader()->hide();
    m_list->verticalHeader()->hide();
    m_list->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_list->verticalHeader()->setDefaultSectionSize(kRowHeight);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setWordWrap(false);
    m_list->setFrameShape(QFrame::NoFrame);
    KeepSelectionVisible(m_list);

    m_search = new QLineEdit(this);
    m_search->setMaxLength(kMaxSearch);
    m_search->setValidator(new CUpperCaseValidator(m_search));
    m_label = new QLabel(QStringLiteral("SEARCH = "), this);
    m_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_search->setGeometry(453, 6, 60, 20);
    m_label->setGeometry(383, 6, 68, 20);
    connect(m_search, &QLineEdit::textChanged, this, &CDlgDtcLookup::OnSearchChanged);
}

namespace {
CDtcTableModel::Row ToRow(const DtcRow& parsed) {
    CDtcTableModel::Row row;
    row.code = QString::fromStdString(parsed.code);
    row.description = QString::fromStdString(parsed.description);
    return row;
}
}  // namespace

CDtcTableModel::Row CDlgDtcLookup::ParseLine(const QByteArray& line) {
    return ToRow(ParseDtcLine(std::string_view(line.constData(), static_cast<size_t>(line.size()))));
}

bool CDlgDtcLookup::LoadTable() {
    m_list->setGeometry(16, 40, 600, 440);
    QFile file(m_tablePath);
    if (!file.open(QIODevice::ReadOnly)) {
        ReportOpenFailure();
        return false;
    }
    m_list->setShowGrid(true);
    // The file's lines are cut by the core's parser, which the fuzzers feed too.
    const QByteArray bytes = file.readAll();
    std::vector<CDtcTableModel::Row> rows;
    for (const DtcRow& parsed :
         ParseDtcFile(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())))) {
        rows.push_back(ToRow(parsed));
    }
    m_model->SetRows(std::move(rows));
    m_list->setColumnWidth(0, kCodeColumnWidth);
    m_list->setColumnWidth(1, m_list->width() - 80);
    m_lastRow = m_model->rowCount() - 1;
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_searchText = m_search->text();
    return true;
}

void CDlgDtcLookup::OnSearchChanged() {
    m_list->clearSelection();
    m_searchText = m_search->text();
    m_foundRow = -1;
    const auto& rows = m_model->Rows();
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].code.startsWith(m_searchText, Qt::CaseInsensitive)) {
            m_foundRow = static_cast<int>(i);
            break;
        }
    }
    if (m_foundRow < 0) {
        return;
    }
    const QModelIndex found = m_model->index(m_foundRow, 0);
    m_list->selectionModel()->select(
        found, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    m_list->selectionModel()->setCurrentIndex(found, QItemSelectionModel::NoUpdate);
    // The row goes to the top of the list whenever enough rows follow it; near the end the
    // list shows its last page with the row somewhere on it.
    m_list->scrollTo(found, QAbstractItemView::PositionAtTop);
}

int CDlgDtcLookup::TopRow() const {
    return m_list->rowAt(0);
}

void CDlgDtcLookup::ReportOpenFailure() {
    QMessageBox::critical(parentWidget(), QStringLiteral("Kestrix"),
                          QStringLiteral("OBDII lib open failure\uFF01"));
}

}  // namespace kestrix
