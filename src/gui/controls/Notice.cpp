/*
 * Creates a warning box over the owner's top-level window, shows it application-modal and returns
 * at once. The box deletes itself on close, so the returned pointer is only valid while it is
 * open.
 */
#include "gui/controls/Notice.h"

#include <QMessageBox>

namespace kestrix {

QMessageBox* ShowNotice(QWidget* owner, const QString& text, const QString& details) {
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Kestrix"), text,
                                QMessageBox::Ok, owner != nullptr ? owner->window() : nullptr);
    if (!details.isEmpty()) box->setInformativeText(details);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->show();
    return box;
}

}  // namespace kestrix
