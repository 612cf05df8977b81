#pragma once

#include <QString>

class QMessageBox;
class QWidget;

namespace kestrix {

// A warning with one OK button over `owner`'s window, shown without waiting for it: the window
// thread goes on handling events while the box is up. `details` says why and what to do.
QMessageBox* ShowNotice(QWidget* owner, const QString& text, const QString& details = {});

}  // namespace kestrix
