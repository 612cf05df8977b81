#include "gui/workflows/PortRunDlg.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <thread>

#include "gui/workflows/OffThread.h"
#include "gui/workflows/PortMessages.h"

namespace kestrix {

CPortRunDlg::CPortRunDlg(QWidget* parent, Qt::WindowFlags flags, const Layout& layout)
    : QDialog(parent, flags), m_model(layout.headers) {
    setWindowTitle(layout.title);
    m_model.SetAlignments(layout.alignments);

    m_list = new QTableView(this);
    m_list->setObjectName(QString::number(layout.listId));
    m_list->setModel(&m_model);
    CPortRowModel::StyleView(m_list, layout.widths);

    m_button = new QPushButton(layout.button, this);
    m_button->setObjectName(QString::number(layout.buttonId));
    m_button->setMinimumWidth(110);
    StylePortDialogButton(m_button);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_button);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(12, 12, 12, 12);
    box->setSpacing(10);
    box->addWidget(m_list, 1);
    box->addLayout(buttons);
    StylePortDialog(this);
    resize(layout.size);
}

CPortRunDlg::~CPortRunDlg() {
    // Destroyed while open: the run stops on a thread that holds its share of it; nothing here
    // waits for a device.
    if (!m_closing && m_closeTask) std::thread(std::move(m_closeTask)).detach();
}

void CPortRunDlg::OnClose() {
    if (m_closing) return;
    m_closing = true;
    m_button->setEnabled(false);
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
