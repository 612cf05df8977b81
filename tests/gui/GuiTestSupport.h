#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QPoint>
#include <QTest>
#include <QUrl>
#include <vector>

#include "gui/shell/KestrixDlg.h"

namespace kestrix::test {

// The centre of the main window's column item with a command id.
inline QPoint ColumnItemCentre(CKestrixDlg& dlg, int commandId) {
    for (int i = 0; i < dlg.Column().GetCount(); ++i) {
        if (dlg.Column().GetItem(i).commandId == commandId) {
            return dlg.Column().GetItemRect(i).center();
        }
    }
    ADD_FAILURE() << "no column item " << commandId;
    return {};
}

// The message box on show, waiting up to `waitMs` for one; null when none came.
inline QMessageBox* WaitMessageBox(int waitMs = 60000) {
    QMessageBox* found = nullptr;
    (void)QTest::qWaitFor(
        [&found] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) {
                    found = box;
                    return true;
                }
            }
            return false;
        },
        waitMs);
    return found;
}

// Stands in for the desktop's handler of a URL scheme (QDesktopServices::setUrlHandler with
// the slot "Open"), keeping what the program asked it to open.
class UrlCatcher : public QObject {
    Q_OBJECT
  public slots:
    void Open(const QUrl& url) { urls.push_back(url); }

  public:
    std::vector<QUrl> urls;
};

}  // namespace kestrix::test
