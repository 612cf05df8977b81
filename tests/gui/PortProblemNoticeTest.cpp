#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <thread>

#include "core/platform/PortDiagnosis.h"
#include "gui/shell/PortProblemNotice.h"

namespace kestrix {
namespace {

using platform::PortDiagnosis;
using platform::PortProblem;
using platform::PortProblemLog;

// Runs the event loop until `done` or a generous bound; a slow machine only waits longer.
template <typename Done>
void ProcessEventsUntil(Done done, int boundMs = 30000) {
    QDeadlineTimer deadline(boundMs);
    while (!done() && !deadline.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 20);
}

TEST(PortProblemNotice, EachProblemIsToldOnceFromTheScanningThread) {
    QWidget window;
    CPortProblemNotice notice(&window);
    QStringList shown;
    // Reads and closes each box as it comes up, as the user pressing OK.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, &window, [&shown] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shown << box->text();
            box->accept();
        }
    });
    closer.start(10);

    const PortDiagnosis busy{PortProblem::Busy, "/dev/kestrix-notice-a", EBUSY,
                             platform::PortHolder{812, "ModemManager"},
                             "in use by ModemManager (pid 812)"};
    const PortDiagnosis denied{PortProblem::Permission, "/dev/kestrix-notice-b", EACCES,
                               std::nullopt,
                               "permission denied: add yourself to the dialout group"};
    std::thread scan([&] {
        PortProblemLog::Record(busy);
        PortProblemLog::Record(busy);
        PortProblemLog::Record(denied);
    });
    scan.join();
    ProcessEventsUntil([&] { return shown.size() >= 2; });
    ASSERT_EQ(shown.size(), 2);
    EXPECT_TRUE(shown[0].contains(
        QStringLiteral("/dev/kestrix-notice-a: in use by ModemManager (pid 812)")));
    EXPECT_TRUE(
        shown[1].contains(QStringLiteral("permission denied: add yourself to the dialout group")));

    // The port opened once and failed the same way again: the window has said it already.
    PortProblemLog::Clear(busy.node);
    std::thread again([&] { PortProblemLog::Record(busy); });
    again.join();
    ProcessEventsUntil([] { return false; }, 300);
    EXPECT_EQ(shown.size(), 2);

    PortProblemLog::Clear(busy.node);
    PortProblemLog::Clear(denied.node);
}

}  // namespace
}  // namespace kestrix
