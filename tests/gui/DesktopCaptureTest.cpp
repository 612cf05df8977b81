// The desktop program with a capture folder set: a run of it, from its start to its close,
// writes one capture there holding what it said to the handhelds it found.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <filesystem>

#include "SimFixtures.h"
#include "TempDir.h"
#include "core/capture/CaptureDecoder.h"
#include "core/capture/RunCapture.h"
#include "gui/shell/KestrixApp.h"
#include "gui/shell/KestrixDlg.h"
#include "gui/workflows/UpgradeDlgNew.h"
#include "sim/lib/FirstGenDevice.h"

namespace kestrix::test {
namespace {

class DesktopCaptureTest : public PortMapFixture {};

// The main window's page once it has identified what is plugged in, else null.
CUpgradeDlgNew* IdentifiedPage() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* main = qobject_cast<CKestrixDlg*>(w);
        if (main == nullptr || !main->isVisible()) continue;
        auto* page = dynamic_cast<CUpgradeDlgNew*>(main->GetPanel(CKestrixDlg::kGeneric));
        if (page != nullptr && page->Watch().Get().connected.size() == 1 && page->Scans() > 0 &&
            page->StatusText() != QLatin1String("No Device Connect"))
            return page;
    }
    return nullptr;
}

TEST_F(DesktopCaptureTest, ARunWritesOneCaptureOfItsExchangesInTheFolderSet) {
    TempDir captures;
    setenv(capture::kFolderEnv, captures.str().c_str(), 1);
    Plug(std::make_shared<sim::FirstGenDevice>(sim::FirstGenDevice::Options{"RK110", 0}), 3);

    // Closes the main window once its page has identified the handheld (or gives up).
    bool identified = false;
    int polls = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // A message box (a capture that could not be made, say) would hold the run: it goes.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) {
                ADD_FAILURE() << box->text().toStdString();
                box->reject();
            }
        identified = IdentifiedPage() != nullptr;
        if (!identified && ++polls < 2400) return;
        poll.stop();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* main = qobject_cast<CKestrixDlg*>(w)) main->close();
    });
    poll.start(50);
    const int status = CKestrixApp::RunMainWindow();
    unsetenv(capture::kFolderEnv);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(identified);

    std::vector<std::filesystem::path> made;
    for (const auto& entry : std::filesystem::directory_iterator(captures.path()))
        made.push_back(entry.path());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].extension(), ".jsonl");
    EXPECT_EQ(made[0].filename().string().rfind("kestrix-", 0), 0u) << made[0];
    std::string error;
    const auto file = capture::CaptureFile::Read(made[0].string(), &error);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ(file->header.command, "desktop");
    EXPECT_FALSE(file->header.kestrixVersion.empty());
    const auto summary = capture::Summarize(*file);
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].port, "COM3");
    EXPECT_EQ(summary[0].family, "firstgen");
    EXPECT_EQ(summary[0].outcome, "identified");
}

}  // namespace
}  // namespace kestrix::test
