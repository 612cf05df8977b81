#include "gui/tools/DlgDtcLookup.h"

#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QStringDecoder>
#include <QTableView>
#include <QValidator>
#include <algorithm>

#include "core/packages/ConfigHelper.h"
#include "core/packages/DtcFile.h"
#include "gui/controls/SelectionLook.h"

namespace kestrix {

namespace {

constexpr int kRowHeight = 20;
constexpr int kCodeColumnWidth = 56;
// The description column: the list's width less 80 pixels, or wider for a longer text.
constexpr int kDescriptionColumnWidth = 520;
constexpr int kCellPadding = 16;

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
    if (!index.isValid()) {
        return {};
    }
    const Row& row = m_rows[static_cast<size_t>(index.row())];
    if (role == Qt::DisplayRole) {
        return index.column() == 0 ? row.code : row.description;
    }
    return {};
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
    m_noMatch = new QLabel(this);
    m_noMatch->setObjectName(QStringLiteral("noMatch"));
    m_noMatch->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_noMatch->setGeometry(176, 6, 205, 20);
    m_noMatch->setStyleSheet(QStringLiteral("color: #C02B24; font-weight: 600;"));
    m_noMatch->hide();
    connect(m_search, &QLineEdit::textChanged, this, &CDlgDtcLookup::OnSearchChanged);
}

namespace {
// A table that is not valid UTF-8 is read as Windows-1252, the code page such tables were
// written in.
QString TableText(const std::string& bytes, bool utf8) {
    const QByteArray raw = QByteArray::fromStdString(bytes);
    return utf8 ? QString::fromUtf8(raw) : CDlgDtcLookup::FromWindows1252(raw);
}
CDtcTableModel::Row ToRow(const DtcRow& parsed, bool utf8 = true) {
    CDtcTableModel::Row row;
    row.code = TableText(parsed.code, utf8);
    row.description = TableText(parsed.description, utf8);
    return row;
}
}  // namespace

CDtcTableModel::Row CDlgDtcLookup::ParseLine(const QByteArray& line, bool utf8) {
    return ToRow(ParseDtcLine(std::string_view(line.constData(), static_cast<size_t>(line.size()))),
                 utf8);
}

QString CDlgDtcLookup::FromWindows1252(const QByteArray& bytes) {
    // Latin-1 but for 0x80..0x9F, which hold typographic marks (0 where the code page has
    // no character; shown as U+FFFD).
    static constexpr char16_t kHigh[32] = {
        0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    QString out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80 && b < 0xA0) {
            const char16_t u = kHigh[b - 0x80];
            out.append(QChar(u != 0 ? u : char16_t(0xFFFD)));
        } else {
            out.append(QChar(char16_t(b)));
        }
    }
    return out;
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
    QStringDecoder check(QStringDecoder::Utf8);
    const QString decoded = check.decode(bytes);  // the decoding runs on conversion
    const bool utf8 = !check.hasError();
    std::vector<CDtcTableModel::Row> rows;
    for (const DtcRow& parsed :
         ParseDtcFile(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())))) {
        rows.push_back(ToRow(parsed, utf8));
    }
    m_model->SetRows(std::move(rows));
    m_list->setColumnWidth(0, kCodeColumnWidth);
    // Every description is shown whole: the column is as wide as the longest one, and the
    // list scrolls sideways to it.
    int widest = 0;
    const QFontMetrics metrics(m_list->font());
    for (const CDtcTableModel::Row& row : m_model->Rows()) {
        widest = std::max(widest, metrics.horizontalAdvance(row.description));
    }
    m_list->horizontalHeader()->setStretchLastSection(false);
    m_list->setColumnWidth(1, std::max(kDescriptionColumnWidth, widest + kCellPadding));
    m_list->setTextElideMode(Qt::ElideNone);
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
    // Typed text that matches no code says so beside the field, in place of a silent list.
    const bool noMatch = m_foundRow < 0 && !m_searchText.isEmpty();
    m_noMatch->setText(noMatch ? QStringLiteral("No code starts with %1").arg(m_searchText)
                               : QString());
    m_noMatch->setVisible(noMatch);
    m_search->setStyleSheet(noMatch ? QStringLiteral("QLineEdit { border: 1px solid #C02B24; }")
                                    : QString());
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

void CDlgDtcLookup::ShowInArea(const QRect& area) {
    CPanelBase::ShowInArea(area);
    m_search->setFocus(Qt::OtherFocusReason);
}

void CDlgDtcLookup::showEvent(QShowEvent* event) {
    CPanelBase::showEvent(event);
    // Typing goes to the search field as soon as the page opens, not to the list's own
    // type-ahead.
    m_search->setFocus(Qt::OtherFocusReason);
}

void CDlgDtcLookup::ReportOpenFailure() {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Kestrix"),
                    QStringLiteral("OBDII lib open failure\uFF01"), QMessageBox::Ok,
                    parentWidget());
    box.setInformativeText(
        QStringLiteral("The trouble-code table was looked for at:\n%1\n\nReinstall Kestrix or put "
                       "the file back, then start Kestrix again.")
            .arg(QDir::toNativeSeparators(m_tablePath)));
    box.exec();
}

}  // namespace kestrix
