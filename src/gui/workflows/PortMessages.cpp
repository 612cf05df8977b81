#include "gui/workflows/PortMessages.h"

#include <QDialog>
#include <QMessageBox>
#include <QPushButton>

namespace kestrix {

QMessageBox* ShowPortMessage(QWidget* parent, const QString& text, const QString& caption) {
    auto* box = new QMessageBox(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Above whichever upgrade window is open, which keeps running meanwhile.
    box->setWindowModality(Qt::ApplicationModal);
    box->open();
    return box;
}

void StylePortDialog(QDialog* dialog) {
    // A frame of its own as well: where no window manager draws one, the window still stands
    // apart from the page under it.
    dialog->setStyleSheet(
        dialog->styleSheet() +
        QStringLiteral("QDialog { background: #F4F6F8; border: 1px solid #8A9AA8; }"));
}

void StylePortDialogButton(QPushButton* button) {
    button->setMinimumHeight(29);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral(
        "QPushButton { background: #1F78D8; color: #FFFFFF; border: 1px solid #155FB0;"
        " border-radius: 4px; padding: 4px 18px; font-weight: 600; }"
        "QPushButton:hover { background: #3C8EE8; }"
        "QPushButton:pressed { background: #155FB0; padding-top: 5px; padding-left: 19px; }"
        "QPushButton:disabled { background: #D5DBE0; color: #8E9AA4; border-color: #C6CFD7; }"));
}

}  // namespace kestrix
