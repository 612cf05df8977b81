#include "gui/workflows/PortRunDlg.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QSortFilterProxyModel>
#include <QVBoxLayout>
#include <limits>

#include "core/workflows/BoundedThread.h"
#include "core/workflows/PortNames.h"
#include "gui/controls/WindowDrag.h"
#include "gui/workflows/OffThread.h"
#include "gui/workflows/PortMessages.h"

namespace kestrix {

namespace {

// The title strip: the skin's header colours, the title at the left, the close box (if any)
// at the right; pressing and moving on it drags the window.
class TitleStrip : public QWidget {
  public:
    TitleStrip(const QString& title, QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("titleStrip"));
        setAttribute(Qt::WA_StyledBackground);
        setFixedHeight(30);
        setStyleSheet(
            QStringLiteral("#titleStrip { background: #1E2931;"
                           " border-bottom: 1px solid #334450; }"));
        auto* caption = new QLabel(title, this);
        caption->setStyleSheet(QStringLiteral("color: #F2F5F7; font-weight: 600;"));
        QFont font = caption->font();
        font.setPixelSize(13);
        caption->setFont(font);
        m_row = new QHBoxLayout(this);
        m_row->setContentsMargins(14, 0, 6, 0);
        m_row->addWidget(caption);
        m_row->addStretch(1);
    }
    QPushButton* AddCloseBox() {
        auto* box = new QPushButton(QStringLiteral("\u2715"), this);
        box->setObjectName(QStringLiteral("closeBox"));
        box->setFixedSize(26, 22);
        box->setFocusPolicy(Qt::NoFocus);
        box->setCursor(Qt::PointingHandCursor);
        box->setToolTip(QStringLiteral("Close"));
        box->setStyleSheet(
            QStringLiteral("QPushButton { background: transparent; color: #93A6B4; border: none;"
                           " border-radius: 3px; font-size: 13px; }"
                           "QPushButton:hover { background: #C0392B; color: #FFFFFF; }"
                           "QPushButton:disabled { color: #4A5C69; }"));
        m_row->addWidget(box);
        return box;
    }

  protected:
    void mousePressEvent(QMouseEvent* event) override {
        m_drag.Press(event, window());
        QWidget::mousePressEvent(event);
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        m_drag.Move(event, window());
        QWidget::mouseMoveEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        m_drag.Release(event);
        QWidget::mouseReleaseEvent(event);
    }

  private:
    QHBoxLayout* m_row = nullptr;
    CWindowDrag m_drag;
};

// The rows as the technician reads them: by port number (COM3 before COM10, which a text order
// would swap), a port's rows in the order the run added them. The model keeps the run's own
// row indices.
class PortOrder : public QSortFilterProxyModel {
  public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

  protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override {
        const int a = Number(left), b = Number(right);
        if (a != b) return a < b;
        return left.row() < right.row();
    }

  private:
    static int Number(const QModelIndex& index) {
        const QString port = index.sibling(index.row(), 0).data().toString();
        const int number = PortNumberOf(port.toStdString());
        // A name without a number (none expected) goes after the numbered ports.
        return number < 0 ? std::numeric_limits<int>::max() : number;
    }
};

}  // namespace

CPortRunDlg::CPortRunDlg(QWidget* parent, const Layout& layout)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), m_model(layout.headers) {
    // The window manager still lists the window by its title.
    setWindowTitle(layout.title);
    auto* strip = new TitleStrip(layout.title, this);
    if (layout.closeBox) {
        m_closeBox = strip->AddCloseBox();
        connect(m_closeBox, &QPushButton::clicked, this, &CPortRunDlg::OnClose);
    }
    m_model.SetAlignments(layout.alignments);

    m_list = new QTableView(this);
    m_list->setObjectName(QString::number(layout.listId));
    auto* order = new PortOrder(this);
    order->setSourceModel(&m_model);
    order->setDynamicSortFilter(true);
    order->sort(0, Qt::AscendingOrder);
    m_list->setModel(order);
    CPortRowModel::StyleView(m_list, layout.widths);

    m_button = new QPushButton(layout.button, this);
    m_button->setObjectName(QString::number(layout.buttonId));
    m_button->setMinimumWidth(110);
    StylePortDialogButton(m_button);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_button);
    auto* box = new QVBoxLayout;
    box->setContentsMargins(12, 12, 12, 12);
    box->setSpacing(10);
    box->addWidget(m_list, 1);
    box->addLayout(buttons);
    // Inside the one-pixel frame StylePortDialog draws.
    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(1, 1, 1, 1);
    frame->setSpacing(0);
    frame->addWidget(strip);
    frame->addLayout(box, 1);
    StylePortDialog(this);
    resize(layout.size);
}

CPortRunDlg::~CPortRunDlg() {
    // Destroyed while open: the run stops on a thread that holds its share of it; nothing here
    // waits for a device.
    if (!m_closing && m_closeTask) BoundedThread::Launch(std::move(m_closeTask));
}

void CPortRunDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (m_opened) return;
    m_opened = true;
    // Over the panel rather than the column: down and to the right of where the platform
    // put it.
    move(pos() + QPoint(60, 50));
    OnOpened();
}

void CPortRunDlg::OnClose() {
    if (m_closing) return;
    m_closing = true;
    m_button->setEnabled(false);
    if (m_closeBox != nullptr) m_closeBox->setEnabled(false);
    RunOffThread(this, m_closeTask, [this] {
        BeforeFinish();
        QDialog::done(QDialog::Rejected);
    });
}

void CPortRunDlg::reject() {
    // Escape stops the run the same way: the window never ends with a worker it did not stop.
    OnClose();
}

void CPortRunDlg::closeEvent(QCloseEvent* event) {
    event->ignore();
    OnClose();
}

}  // namespace kestrix
