#include "gui/shell/KestrixApp.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QMetaObject>
#include <cstdio>

#include "core/capture/RunCapture.h"
#include "core/packages/ConfigHelper.h"
#include "core/platform/EscapedText.h"
#include "core/shell/RuntimeFolder.h"
#include "core/shell/TraceLog.h"
#include "core/shell/UserFolders.h"
#include "core/workflows/PassThruNotices.h"
#include "gui/shell/InstanceChannel.h"
#include "gui/shell/KestrixDlg.h"
#include "gui/shell/PortProblemNotice.h"
#include "gui/shell/RunningInstance.h"

namespace kestrix {

bool CKestrixApp::FindRunningInstance() {
    return BringForwardRunningInstance(kInstanceTitles);
}

int CKestrixApp::StartUp(int argc, char** argv) {
    if (FindRunningInstance()) {
        return kExitAlreadyRunning;
    }
    EnsurePrivateRuntimeFolder();
    // A log folder refused (another user's, a link, one others may write in) is said at once
    // rather than leaving the program without its trace unnoticed.
    if (const std::string why = CTraceLog::GetInstance().FolderProblem(); !why.empty())
        std::fprintf(stderr, "kestrix: %s\n", platform::EscapeControlBytes(why).c_str());
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrix"));
    // No display name: Qt would append it to the window title, and a second copy looks for
    // the title exactly.
    QApplication::setDesktopFileName(QStringLiteral("kestrix"));
    // File icons come from the desktop's theme; a bare session still gets a complete one.
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor")) {
        QIcon::setThemeName(QStringLiteral("Adwaita"));
    }
    QFont font(QStringLiteral("DejaVu Sans"));
    // Chinese texts of the system ("设备不匹配") fall back to the CJK face setup installs.
    font.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("WenQuanYi Micro Hei")});
    font.setPixelSize(12);
    QApplication::setFont(font);

    // Where no X server answers the title search (a Wayland session), the first copy is found
    // through its channel in the user's runtime folder.
    CInstanceChannel channel;
    if (channel.FindRunningCopy()) {
        return kExitAlreadyRunning;
    }
    return RunMainWindow({}, &channel);
}

int CKestrixApp::RunMainWindow(const std::string& catalogue, CInstanceChannel* channel) {
    QApplication* app = qApp;
    CKestrixDlg dlg;
    dlg.SetCatalogPath(catalogue);
    if (!dlg.StartUp()) {
        const QString path = QString::fromStdString(
            catalogue.empty() ? CConfigHelper::GetInstance().GetConfigPath() : catalogue);
        const QString folder = QDir::toNativeSeparators(QFileInfo(path).absolutePath());
        QMessageBox::critical(
            nullptr, QStringLiteral("Kestrix"),
            QStringLiteral("The device catalogue \"%1\" could not be read.\n\n"
                           "Kestrix needs a valid device.xml in its program folder:\n%2\n\n"
                           "Reinstall Kestrix or put the catalogue back, then start it again.")
                .arg(path, folder));
        return kExitNoCatalogue;
    }
    // The pass-through library's load failure is raised by the core, possibly on a worker
    // thread: shown as the message box it is, on the user-interface thread.
    SetPassThruLoadFailureHandler([app](const std::string& text, const std::string& caption) {
        QMetaObject::invokeMethod(
            app,
            [text = QString::fromStdString(text), caption = QString::fromStdString(caption)] {
                QMessageBox::information(QApplication::activeWindow(), caption, text);
            },
            Qt::QueuedConnection);
    });
    // Ports are read from the port-map folder only when it is the user's own; one that another
    // user could change is refused, and said so, rather than silently leaving ports out.
    if (std::string error; !EnsurePortMapFolder(&error)) {
        QMessageBox::warning(nullptr, QStringLiteral("Kestrix"), QString::fromStdString(error));
    }
    // With a capture folder set (KESTRIX_CAPTURE_DIR or capture-dir in kestrix.conf), every
    // exchange of this run is captured for support.
    capture::Header header;
    header.kestrixVersion = KESTRIX_VERSION;
    header.catalogueVersion = CConfigHelper::GetInstance().GetCatalogVersion();
    header.command = "desktop";
    std::string captureError;
    const auto runCapture = capture::RunCapture::FromSettings(header, &captureError);
    if (!captureError.empty()) {
        QMessageBox::warning(
            nullptr, QStringLiteral("Kestrix"),
            QStringLiteral("No capture is made: %1").arg(QString::fromStdString(captureError)));
    }
    CPortProblemNotice portProblems(&dlg);
    if (channel != nullptr) {
        QObject::connect(channel, &CInstanceChannel::ComeForward, &dlg, [&dlg] {
            dlg.showNormal();
            dlg.raise();
            dlg.activateWindow();
        });
    }
    dlg.show();
    QObject::connect(&dlg, &CKestrixDlg::Closed, app, &QApplication::quit, Qt::QueuedConnection);
    const int status = QApplication::exec();
    SetPassThruLoadFailureHandler({});
    return status;
}

}  // namespace kestrix
