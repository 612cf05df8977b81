// The download dialog and the RK110 / PQ310 family pages, offscreen, against simulated
// handhelds plugged in through the test's own port-map folder.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <fstream>
#include <iterator>

#include "SimFixtures.h"
#include "core/device/ProductFactory.h"
#include "core/packages/ConfigHelper.h"
#include "core/packages/Sha256.h"
#include "core/packages/UpdateFile.h"
#include "gui/controls/ButtonST.h"
#include "gui/controls/SafeDC.h"
#include "gui/controls/SkinButtonEx.h"
#include "gui/shell/KestrixDlg.h"
#include "gui/skin/SkinProvider.h"
#include "gui/workflows/CauseWords.h"
#include "gui/workflows/DlgDownloadUniteDev.h"
#include "gui/workflows/PortMonitor.h"
#include "gui/workflows/UpgradeDlgNew.h"
#include "gui/workflows/UpgradePQ310Dlg.h"
#include "gui/workflows/UpgradeRK110Dlg.h"
#include "sim/lib/FirstGenDevice.h"
#include "sim/lib/NewGenDevice.h"
#include "sim/lib/ProgrammerDevice.h"

namespace kestrix {
namespace {

using test::Bytes;
// Upper bound for every poll in this file; QTest::qWaitFor returns as soon as its condition holds,
// so a large value only lengthens a run whose condition never comes true.
constexpr int kWaitMs = 60000;  // generous: the machine is shared

// Fills each byte with (i * 13 + seed) cut to 8 bits, so seed 1 gives 1, 14, 27, … and wraps past
// 255. Size and seed tell bodies apart, so a flash compared against a body of another seed or size
// does not match.
Bytes Body(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed);
    return b;
}

// Reads the record from the loaded configuration singleton, so it only gives catalogue data after
// the fixture's SetUp has loaded the configuration.
DevTypeInfo Catalogued(int devType) {
    return CConfigHelper::GetInstance().GetDevTypeInfo(devType);
}

// The message box a page shows; its text, after pressing its OK button. Empty when none came.
QString TakeMessage(int waitMs = kWaitMs) {
    // The first visible QMessageBox among the top-level widgets is taken; when none shows up
    // within waitMs the poll's result is ignored and an empty QString comes back.
    QMessageBox* found = nullptr;
    (void)QTest::qWaitFor(
        [&found] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                    found = box;
                    return true;
                }
            }
            return false;
        },
        waitMs);
    if (found == nullptr) return {};
    const QString text = found->text();
    // Pressing OK dismisses the box, so a later call does not find the same one again;
    // processEvents lets the page react to the answer before the caller checks anything else.
    found->button(QMessageBox::Ok)->click();
    QApplication::processEvents();
    return text;
}

// Base for both GUI suites: the port-map fixture supplies dir_, Plug and links_, and this layer
// adds the configuration load plus helpers that write update files and plug first-generation
// handhelds.
class UpgradeGuiTest : public test::PtyPortMapFixture {
  protected:
    void SetUp() override {
        // The base set-up runs first; the configuration is then loaded from its own path, and a
        // failed load stops the test at once since Catalogued and the pages read that singleton.
        PortMapFixture::SetUp();
        ASSERT_TRUE(
            CConfigHelper::GetInstance().LoadConfig(CConfigHelper::GetInstance().GetConfigPath()));
    }
    void TearDown() override {
        // A dialog left by a failing test goes before the handhelds are unplugged.
        if (CDlgDownloadUniteDev* d = CDlgDownloadUniteDev::Current()) delete d;
        // Runs only after any leftover dialog is deleted above, so no dialog still holds a port
        // when the simulated handhelds go.
        PortMapFixture::TearDown();
    }

    // Wraps body in the update-file format for product, tagged with its DevName, and writes it
    // into the test folder. Calls that keep the default name overwrite the same file.
    std::string WriteUpdate(const DevTypeInfo& product, const Bytes& body,
                            const std::string& name = "fw.bin") {
        // The whole file, header included, is what the dialog later reads and hashes, not just
        // body.
        const Bytes file = MakeUpdateFile(product, body, product.DevName);
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()),
                   static_cast<std::streamsize>(file.size()));
        return path;
    }
    // eraseMs sets how long the simulated erase takes; 0 means none, while the cancel tests use
    // 3000–4000 ms to hold the run inside the erase. The returned pointer lets a test read the
    // flash afterwards.
    std::shared_ptr<sim::FirstGenDevice> PlugFirstGen(int com, const std::string& name,
                                                      int eraseMs = 0) {
        auto dev =
            std::make_shared<sim::FirstGenDevice>(sim::FirstGenDevice::Options{name, eraseMs});
        // Plug attaches the simulation to the given port number through the fixture's port map.
        Plug(dev, com);
        return dev;
    }
};

// ---- Download dialog ------------------------------------------------------------------------

class DownloadDialogTest : public UpgradeGuiTest {
  protected:
    // Loads `path` for `product` and opens the dialog; the outcome lands in `result`.
    CDlgDownloadUniteDev* Open(const DevTypeInfo& product, const std::string& path) {
        // Created without a parent; the test deletes it itself or TearDown deletes whatever
        // Current() still returns.
        auto* dlg = new CDlgDownloadUniteDev();
        dlg->SetProduct(product);
        dlg->SetFileKind(ImageKind::Application);
        bool loaded = false, done = false;
        // The file is read asynchronously; loaded keeps the outcome and done marks that the
        // callback has run, and the dialog is opened only after the wait below sees done.
        dlg->ReadFileAsync(QString::fromStdString(path), [&](bool ok) {
            loaded = ok;
            done = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, kWaitMs));
        EXPECT_TRUE(loaded);
        // Starts the run; the callback fills result once with Confirmed or Cancelled when the
        // dialog ends.
        dlg->Open([this](CDlgDownloadUniteDev::Result r) { result = r; });
        return dlg;
    }
    bool WaitStatus(CDlgDownloadUniteDev* dlg, const QString& text) {
        // Compares the whole status text, so a status that only starts with text does not count.
        return QTest::qWaitFor([&] { return dlg->StatusText() == text; }, kWaitMs);
    }
    // Answers the stop question Cancel asks once the erase has begun; false when none came.
    bool AnswerStop(CDlgDownloadUniteDev* dlg, QMessageBox::StandardButton answer) {
        // Polls for the question box the dialog exposes, checks it carries the dialog's fixed stop
        // text, then presses the given button and lets events run so the dialog acts on the
        // answer.
        if (!QTest::qWaitFor([&] { return dlg->StopQuestion() != nullptr; }, kWaitMs)) return false;
        QMessageBox* box = dlg->StopQuestion();
        EXPECT_EQ(box->text(), QString::fromLatin1(CDlgDownloadUniteDev::kStopQuestion));
        box->button(answer)->click();
        QApplication::processEvents();
        return true;
    }
    // Empty until the dialog reports; cases that reuse the fixture reset it before opening the
    // next dialog.
    std::optional<CDlgDownloadUniteDev::Result> result;
};

TEST_F(DownloadDialogTest, UpgradeEndsInUpdateDoneAndOkConfirms) {
    // A first-generation RK110 on port 3 with no erase delay, so the run goes straight through to
    // the end.
    auto sim = PlugFirstGen(3, "RK110");
    const DevTypeInfo product = Catalogued(1);
    // 4097 bytes, one past 4096, so the body does not end on that boundary.
    const Bytes body = Body(4097, 1);
    const std::string path = WriteUpdate(product, body);
    CDlgDownloadUniteDev* dlg = Open(product, path);
    EXPECT_EQ(dlg->size(), QSize(417, 191));
    // The file is read back whole so the tooltip's hash is checked against the bytes on disk,
    // header included, not against body alone.
    std::ifstream file(path, std::ios::binary);
    const Bytes bytes{std::istreambuf_iterator<char>(file), {}};
    EXPECT_EQ(dlg->toolTip(),
              QStringLiteral("SHA-256 ") + QString::fromStdString(Sha256::HexOf(bytes)));
    EXPECT_TRUE(dlg->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(dlg->isModal());
    // The run starts on Open with no button press; these waits only watch it reach its end.
    ASSERT_TRUE(WaitStatus(dlg, QStringLiteral("Update done!")));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return dlg->ButtonCaption() == QStringLiteral("ok"); }, kWaitMs));
    EXPECT_EQ(dlg->StatusColour(), QColor(0, 0, 255));
    EXPECT_EQ(dlg->ProgressMaximum(), 3);
    EXPECT_EQ(dlg->ProgressValue(), 3);
    EXPECT_EQ(sim->Flash(), body);
    EXPECT_EQ(dlg->ActionButton()->geometry(), QRect(265, 129, 114, 29));

    // QPointer turns null if the click deletes the dialog, so the delete below frees it at most
    // once; deleting null does nothing.
    QPointer<CDlgDownloadUniteDev> alive(dlg);
    dlg->ActionButton()->click();
    // No wait here: the OK click reports Confirmed synchronously and hides the window.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, CDlgDownloadUniteDev::Result::Confirmed);
    EXPECT_FALSE(dlg->isVisible());
    delete alive.data();
}

TEST_F(DownloadDialogTest, KeysDoNotCloseItAndCancelDuringEraseKeepsTheWindowThreadFree) {
    // The handheld's erase takes long: the run is cancelled while it waits for it.
    auto sim = PlugFirstGen(3, "RK110", 4000);
    const DevTypeInfo product = Catalogued(1);
    CDlgDownloadUniteDev* dlg = Open(product, WriteUpdate(product, Body(2048, 2)));
    ASSERT_TRUE(WaitStatus(dlg, QStringLiteral("Erase flash....   please wait 30 seconds")));

    // None of these keys may act as the dialog's button: the window stays and no result is
    // reported.
    for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        QTest::keyClick(dlg, key);
    }
    QApplication::processEvents();
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_FALSE(result.has_value());

    QPointer<CDlgDownloadUniteDev> alive(dlg);
    dlg->ActionButton()->click();
    // The erase has begun: the question comes first, and the run goes on while it is asked.
    EXPECT_FALSE(dlg->IsCancelling());
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->StopQuestion() != nullptr; }, kWaitMs));
    // An event posted before the answer is queued ahead of the stop's end (the run pauses after
    // a cancel, on the canceller's thread), so it must be handled while the run is still being
    // stopped: the window's thread was not held by the stop.
    bool handledWhileStopping = false;
    // The alive check keeps the queued lambda from reading a dialog already deleted when it
    // finally runs.
    QMetaObject::invokeMethod(
        qApp, [&] { handledWhileStopping = alive && alive->IsCancelling() && !result.has_value(); },
        Qt::QueuedConnection);
    ASSERT_TRUE(AnswerStop(dlg, QMessageBox::Yes));
    EXPECT_FALSE(result.has_value());
    EXPECT_TRUE(dlg->IsCancelling());
    // While the stop runs, the button is disabled and the application shows a wait cursor; the
    // cursor is removed again once the result arrives.
    EXPECT_FALSE(dlg->ButtonEnabled());
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, kWaitMs));
    EXPECT_TRUE(handledWhileStopping);
    EXPECT_EQ(*result, CDlgDownloadUniteDev::Result::Cancelled);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    delete alive.data();
}

// The window's close box during a run stops it as Cancel does: the worker ends, nothing more
// is written and the window closes as cancelled.
TEST_F(DownloadDialogTest, CloseBoxDuringARunCancelsIt) {
    // Same long erase as above, so the close box is used while the flash is being erased.
    auto sim = PlugFirstGen(3, "RK110", 4000);
    const DevTypeInfo product = Catalogued(1);
    CDlgDownloadUniteDev* dlg = Open(product, WriteUpdate(product, Body(4096, 8)));
    ASSERT_TRUE(WaitStatus(dlg, QStringLiteral("Erase flash....   please wait 30 seconds")));
    QPointer<CDlgDownloadUniteDev> alive(dlg);
    EXPECT_FALSE(dlg->close());  // the window goes once the worker has stopped
    ASSERT_TRUE(AnswerStop(dlg, QMessageBox::Yes));
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, kWaitMs));
    EXPECT_EQ(*result, CDlgDownloadUniteDev::Result::Cancelled);
    // The handheld never saw the upgrade's end and its flash differs from the body, so the run
    // stopped before writing the whole image.
    EXPECT_FALSE(sim->UpgradeEnded());
    EXPECT_NE(sim->Flash(), Body(4096, 8));
    delete alive.data();
}

// A window deleted while its cancel is still at work goes at once: the cancel ends the run on
// its own thread (the port is let go), and neither the run nor the cancel reaches the window
// any more.
TEST_F(DownloadDialogTest, AWindowDeletedWhileItCancelsLeavesTheRunToItsCancel) {
    // Long erase again, so the cancel below is still running when the window is deleted.
    auto sim = PlugFirstGen(3, "RK110", 4000);
    const DevTypeInfo product = Catalogued(1);
    CDlgDownloadUniteDev* dlg = Open(product, WriteUpdate(product, Body(4096, 8)));
    ASSERT_TRUE(WaitStatus(dlg, QStringLiteral("Erase flash....   please wait 30 seconds")));
    dlg->ActionButton()->click();
    ASSERT_TRUE(AnswerStop(dlg, QMessageBox::Yes));
    EXPECT_TRUE(dlg->IsCancelling());
    // Deleted straight after Yes, while IsCancelling still holds; the destructor must not wait for
    // the run and must drop the wait cursor, checked next.
    delete dlg;
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    // A separate first-generation product object tries port 3 until it opens, which shows the
    // cancelled run has let the port go without the window.
    auto other = CProductFactory::Create(ProtocolKind::FirstGeneration);
    ASSERT_TRUE(QTest::qWaitFor([&] { return other->OpenPort(3); }, kWaitMs));
    // The port is closed again so it is not left held for the rest of the test.
    other->ClosePort();
    // Flushes anything queued by the run or the cancel; result stays empty, so nothing reached the
    // deleted window's callback.
    QApplication::processEvents();
    EXPECT_FALSE(result.has_value());
    EXPECT_FALSE(sim->UpgradeEnded());
}

TEST_F(DownloadDialogTest, RefusalsShowTheirTextInRed) {
    // handheld builds a fresh simulation per case; an empty body gives an update file with no
    // image, and text is the status the case must end on.
    struct Case {
        const char* what;
        int devType;
        std::function<std::shared_ptr<sim::SimDevice>()> handheld;
        Bytes body;
        const char* text;
    } cases[] = {
        {"empty image",
         1,
         [] {
             return std::make_shared<sim::FirstGenDevice>(sim::FirstGenDevice::Options{"RK110", 0});
         },
         {},
         "Wrong file."},
        {"another model answers (FindDevice 2)", 7,
         [] {
             sim::NewGenDevice::Options o;
             o.ident = "RK115|1";
             return std::make_shared<sim::NewGenDevice>(o);
         },
         Body(100, 3), "设备不匹配"},
    };
    // Each case gets the next port number, so a handheld from an earlier case never answers a
    // later run.
    int com = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared so the wait below only sees this case's result.
        result.reset();
        Plug(c.handheld(), com++);
        const DevTypeInfo product = Catalogued(c.devType);
        CDlgDownloadUniteDev* dlg = Open(product, WriteUpdate(product, c.body));
        // The expected text is UTF-8, so it is converted that way before comparing with the
        // status.
        ASSERT_TRUE(WaitStatus(dlg, QString::fromUtf8(c.text)));
        EXPECT_EQ(dlg->StatusColour(), QColor(255, 0, 0));
        // The run has ended: the button closes the window, and the cause says what to do.
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return dlg->ButtonCaption() == QStringLiteral("ok"); }, kWaitMs));
        EXPECT_FALSE(dlg->CauseText().isEmpty());
        QPointer<CDlgDownloadUniteDev> alive(dlg);
        dlg->ActionButton()->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, kWaitMs));
        EXPECT_EQ(*result, CDlgDownloadUniteDev::Result::Cancelled);
        delete alive.data();
        // Unplugs this case's handheld before the next is plugged.
        links_.back()->Stop();
    }
}

// A failure shows its cause and what to do under the unchanged status text; the retries
// before it show as they happen; the button then closes the window.
TEST_F(DownloadDialogTest, AFailureShowsItsCauseAndWhatToDoNext) {
    sim::NewGenDevice::Options o;
    o.ident = "PQ380|1";
    // The fault list makes the simulated handheld go silent from its block 1 onward, so the run
    // retries and then gives up.
    Plug(std::make_shared<sim::NewGenDevice>(o, test::ParseFaults("silent-from-block:1")), 3);
    const DevTypeInfo product = CConfigHelper::GetInstance().GetDevTypeInfo("PQ380");
    CDlgDownloadUniteDev* dlg = Open(product, WriteUpdate(product, Body(6000, 5)));
    // Retries are reported in the cause text while the run is still going, before the final status
    // shows.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return dlg->CauseText().contains(QStringLiteral("no answer, trying again 2/3")); },
        kWaitMs));
    ASSERT_TRUE(WaitStatus(dlg, QStringLiteral("Communication failure, please exit.")));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return dlg->ButtonCaption() == QStringLiteral("ok"); }, kWaitMs));
    EXPECT_EQ(dlg->StatusColour(), QColor(255, 0, 0));
    // By the numbering the CauseWords table shows (index 2 worded as Block 3), the start of this
    // cause points at block index 1, where the silence begins.
    EXPECT_TRUE(dlg->CauseText().startsWith(QStringLiteral("Block 2 of ")));
    EXPECT_TRUE(dlg->CauseText().contains(QStringLiteral("no answer from the handheld")));
    EXPECT_TRUE(dlg->CauseText().endsWith(
        QStringLiteral("Check the cable, plug it in again and press Update.")));
    QPointer<CDlgDownloadUniteDev> alive(dlg);
    dlg->ActionButton()->click();
    // After a failure the button only closes: no stop question is made and the result is set in
    // the same click.
    EXPECT_EQ(dlg->StopQuestion(), nullptr) << "nothing left to stop";
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, CDlgDownloadUniteDev::Result::Cancelled);
    delete alive.data();
}

// Cancel asks first once the erase has begun; "No" leaves the run to finish, and no question
// comes before the erase: the identification is stopped at once.
TEST_F(DownloadDialogTest, CancelAsksFirstOnlyOnceTheFlashIsTouched) {
    // The 3000 ms erase leaves time to answer No while the erase is still going.
    auto sim = PlugFirstGen(3, "RK110", 3000);
    const DevTypeInfo product = Catalogued(1);
    const Bytes body = Body(4096, 6);
    CDlgDownloadUniteDev* dlg = Open(product, WriteUpdate(product, body));
    ASSERT_TRUE(WaitStatus(dlg, QStringLiteral("Erase flash....   please wait 30 seconds")));
    dlg->ActionButton()->click();
    ASSERT_TRUE(AnswerStop(dlg, QMessageBox::No));
    EXPECT_FALSE(dlg->IsCancelling());
    // After No the same run goes on to the end and writes the whole body.
    ASSERT_TRUE(WaitStatus(dlg, QStringLiteral("Update done!")));
    EXPECT_EQ(sim->Flash(), body);
    QPointer<CDlgDownloadUniteDev> alive(dlg);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return dlg->ButtonCaption() == QStringLiteral("ok"); }, kWaitMs));
    dlg->ActionButton()->click();
    EXPECT_EQ(*result, CDlgDownloadUniteDev::Result::Confirmed);
    delete alive.data();
    // The first handheld is unplugged so the second run can only find the silent one on port 4.
    links_.back()->Stop();

    // A handheld that never answers its name: the run is still identifying it.
    result.reset();
    // This handheld never answers, so the run stays in identification until cancelled.
    auto silent = std::make_shared<test::SilentDevice>();
    Plug(silent, 4);
    dlg = Open(product, WriteUpdate(product, body, "second.bin"));
    // Waits until the run has actually sent its query, so the cancel below falls inside
    // identification.
    ASSERT_TRUE(silent->WaitAsked(kWaitMs));
    // The QPointer is pointed at the new dialog so the delete at the end frees this one.
    alive = dlg;
    dlg->ActionButton()->click();
    EXPECT_EQ(dlg->StopQuestion(), nullptr);
    EXPECT_TRUE(dlg->IsCancelling());
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, kWaitMs));
    EXPECT_EQ(*result, CDlgDownloadUniteDev::Result::Cancelled);
    delete alive.data();
}

// One table of results and the words each front end shows: the command line's cause line and
// the desktop program's status area (its cause, then what to do next).
TEST(CauseWordsTest, EachFailureIsWordedForBothFrontEnds) {
    // Builds a Transfer-stage failure at step with the given code and cause. In the cases below a
    // cause holds the link fault with its status (-1 for none), the zero-based block index (-1 for
    // none), the block count and the name the handheld reported.
    auto at = [](TransferStep step, int code, FailureCause cause) {
        RunResult r = RunResult::FailedAt(RunStage::Transfer, code, step);
        r.cause = std::move(cause);
        return r;
    };
    using namespace transfer_code;
    RunResult pulled = RunResult::Of(RunOutcome::Pulled);
    // Index 3 of 8 gives "block 4 of 8" below: the wording counts blocks from 1.
    pulled.cause = {{}, 3, 8, ""};
    RunResult cancelled = RunResult::Of(RunOutcome::Cancelled);
    // Index 5 of 8 gives "cancelled at block 6 of 8", the same plus one.
    cancelled.cause = {{}, 5, 8, ""};
    struct Case {
        RunResult result;
        const char* cli;
        const char* gui;
    };
    // In these cases the block, erase and check failures add the sentence about the handheld
    // lacking working firmware, while time stamp, end, identification and connect failures do not.
    // The advice follows the fault: silent or garbled asks to check the cable, refused asks to
    // press Update, and a lost port asks to plug in again.
    const Case cases[] = {
        {at(TransferStep::Blocks, kBlockFailed, {{LinkFault::Silent, -1}, 2, 8, ""}),
         "block 3 of 8: no answer from the handheld",
         "Block 3 of 8: no answer from the handheld.\nThe handheld has no working firmware until "
         "it is upgraded again. Check the cable, plug it in again and press Update."},
        {at(TransferStep::Blocks, kBlockFailed, {{LinkFault::Refused, 0x85}, 0, 8, ""}),
         "block 1 of 8: the handheld refused it (status 0x85)",
         "Block 1 of 8: the handheld refused it (status 0x85).\nThe handheld has no working "
         "firmware until it is upgraded again. Press Update to try again."},
        {at(TransferStep::Blocks, kBlockFailed, {{LinkFault::PortGone, -1}, 6, 8, ""}),
         "block 7 of 8: the port went away (unplugged or lost)",
         "Block 7 of 8: the port went away (unplugged or lost).\nThe handheld has no working "
         "firmware until it is upgraded again. Plug it in again and press Update."},
        {at(TransferStep::Erase, kEraseFailed, {{LinkFault::Refused, 0x81}, -1, 0, ""}),
         "erase: the handheld refused it (status 0x81)",
         "Erase: the handheld refused it (status 0x81).\nThe handheld has no working firmware "
         "until it is upgraded again. Press Update to try again."},
        {at(TransferStep::Check, kCheckFailed, {{LinkFault::Refused, 0x85}, -1, 0, ""}),
         "image check: the handheld refused it (status 0x85)",
         "Image check: the handheld refused it (status 0x85).\nThe handheld has no working "
         "firmware until it is upgraded again. Press Update to try again."},
        {at(TransferStep::TimeStamp, kFailed, {{LinkFault::Silent, -1}, -1, 0, ""}),
         "time stamp: no answer from the handheld",
         "Time stamp: no answer from the handheld.\nCheck the cable, plug it in again and press "
         "Update."},
        {at(TransferStep::End, kEndFailed, {{LinkFault::Garbled, -1}, -1, 0, ""}),
         "end of the upgrade: the handheld's answer was not understood",
         "End of the upgrade: the handheld's answer was not understood.\nCheck the cable, plug "
         "it in again and press Update."},
        {at(TransferStep::Identify, kFailed, {{}, -1, 0, "RK120"}),
         "identification: the handheld reports RK120",
         "Identification: the handheld reports RK120.\nPlug in the handheld this file is for "
         "and press Update."},
        {RunResult::FailedAt(RunStage::Connect, kPortNotOpened),
         "no handheld answered, or its port would not open",
         "No handheld answered, or its port would not open.\nPlug the handheld in and press "
         "Update."},
        {pulled, "block 4 of 8: the port went away (unplugged or lost)",
         "Block 4 of 8: the port went away (unplugged or lost).\nThe handheld has no working "
         "firmware until it is upgraded again. Plug it in again and press Update."},
        {cancelled, "cancelled at block 6 of 8", "Cancelled at block 6 of 8."},
        {RunResult::Of(RunOutcome::Done), "", ""},
    };
    for (const Case& c : cases) {
        // CauseText is the command line's wording, and CauseWords the desktop QString of the cause
        // followed by what to do next.
        EXPECT_EQ(CauseText(c.result), c.cli);
        EXPECT_EQ(CauseWords(c.result).toStdString(), c.gui);
    }
}

// ---- Family pages through the main window -----------------------------------------------------

class FamilyPanelTest : public UpgradeGuiTest {
  protected:
    // The main window is started up and shown before any page is picked; a failed start-up stops
    // the test, and processEvents lets the window finish showing.
    void SetUp() override {
        UpgradeGuiTest::SetUp();
        // StartUp must succeed before the window is shown, or no page exists to pick.
        ASSERT_TRUE(dlg.StartUp());
        dlg.show();
        QApplication::processEvents();
    }
    // Returns the page at panelIndex cast to Panel; the cast gives null, flagged by the EXPECT,
    // when that index holds another page type.
    template <typename Panel>
    Panel* Select(int commandId, int panelIndex) {
        // The Auto Identify page shown at start identifies what was plugged in; a page is
        // picked once it has looked (its identification holds each port for a moment).
        if (auto* generic = dynamic_cast<CUpgradeDlgNew*>(dlg.GetPanel(CKestrixDlg::kGeneric))) {
            (void)QTest::qWaitFor(
                [&] { return generic->Watch().Get().connected.size() >= links_.size(); }, kWaitMs);
        }
        dlg.OnCommand(commandId);
        auto* panel = dynamic_cast<Panel*>(dlg.GetPanel(panelIndex));
        EXPECT_NE(panel, nullptr);
        return panel;
    }
    // RefreshDevice is called on every poll so the page reads the current ports; -1 is the port a
    // page reports with no handheld.
    bool WaitPort(CFamilyUpgradePanel* panel, int port) {
        return QTest::qWaitFor(
            [&] {
                panel->RefreshDevice();
                return panel->GetPort() == port;
            },
            kWaitMs);
    }
    // Presses an upgrade button and waits for what the page does with it.
    void Press(CFamilyUpgradePanel* panel, int id) {
        CSkinButtonEx* button = panel->Button(id);
        ASSERT_NE(button, nullptr);
        // Waits for the button to enable, since the page turns it on only once a handheld and a
        // file are known; a timeout ends the test through the ASSERT.
        ASSERT_TRUE(QTest::qWaitFor([button] { return button->isEnabled(); }, kWaitMs));
        button->click();
    }
    CDlgDownloadUniteDev* WaitDialog() {
        (void)QTest::qWaitFor([] { return CDlgDownloadUniteDev::Current() != nullptr; }, kWaitMs);
        return CDlgDownloadUniteDev::Current();
    }
    // A 7×10 cell at height 57 of the window's offscreen picture; the header test reads the tens
    // digit at x 659 and the units at x 666.
    QImage Cell(int x) { return dlg.OffscreenImage()->Picture().copy(x, 57, 7, 10); }

    CKestrixDlg dlg;
};

TEST_F(FamilyPanelTest, Rk110PageUpgradesTheHandheldThroughTheDownloadDialog) {
    auto sim = PlugFirstGen(7, "RK110");
    // Command 100 shows the RK110 page at its panel index; the file below is written for catalogue
    // kind 1, the product that page shows.
    auto* panel = Select<CUpgradeRK110Dlg>(100, CKestrixDlg::kRk110);
    ASSERT_TRUE(WaitPort(panel, 7));
    const Bytes body = Body(5000, 4);
    panel->ChooseFile(FileKind::Bin, QString::fromStdString(WriteUpdate(Catalogued(1), body)));
    EXPECT_EQ(panel->Edit(CFamilyUpgradePanel::kEditBin)->text(), panel->BinPath());
    Press(panel, CFamilyUpgradePanel::kCmdUpgradeBin);
    CDlgDownloadUniteDev* download = WaitDialog();
    ASSERT_NE(download, nullptr);
    // The page's upgrade button stays off while its download dialog runs.
    EXPECT_FALSE(panel->Button(CFamilyUpgradePanel::kCmdUpgradeBin)->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return download->ButtonCaption() == QStringLiteral("ok"); },
                                kWaitMs));
    EXPECT_EQ(download->StatusText(), QStringLiteral("Update done!"));
    EXPECT_EQ(sim->Flash(), body);
    // The Bin file choice sent the dialog an Application image.
    EXPECT_EQ(panel->LastDownload().fileKind, ImageKind::Application);
    download->ActionButton()->click();
    // The page turns the button back on only after the dialog's OK ends its upgrade.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->IsUpgrading(); }, kWaitMs));
    EXPECT_TRUE(panel->Button(CFamilyUpgradePanel::kCmdUpgradeBin)->isEnabled());
    EXPECT_TRUE(
        QTest::qWaitFor([] { return CDlgDownloadUniteDev::Current() == nullptr; }, kWaitMs));
}

TEST_F(FamilyPanelTest, PortStateShowsThePortNumberInTheHeader) {
    auto* panel = Select<CUpgradeRK110Dlg>(100, CKestrixDlg::kRk110);
    auto& skin = CSkinProvider::GetInstance();
    struct Case {
        int com, tens, units;
    } cases[] = {{7, 372, 369}, {12, 363, 364}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.com);
        PlugFirstGen(c.com, "RK110");
        ASSERT_TRUE(WaitPort(panel, c.com));
        EXPECT_EQ(Cell(659), skin.Bitmap(c.tens));
        EXPECT_EQ(Cell(666), skin.Bitmap(c.units));
        // The header strip at 531,53 must match the start of bitmap 360 while a handheld is
        // present.
        EXPECT_EQ(dlg.OffscreenImage()->Picture().copy(531, 53, 120, 17),
                  skin.Bitmap(360).copy(0, 0, 120, 17));
        links_.back()->Stop();
        ASSERT_TRUE(WaitPort(panel, -1));
        // With the handheld gone, a wider strip at the same place must match bitmap 361 whole.
        EXPECT_EQ(dlg.OffscreenImage()->Picture().copy(531, 53, 195, 17), skin.Bitmap(361));
    }
}

TEST_F(FamilyPanelTest, ArrivalAndRemovalReachThePageWithoutItsTimer) {
    auto* panel = Select<CUpgradeRK110Dlg>(100, CKestrixDlg::kRk110);
    // With the page's own watch timer stopped, only the window's port monitor can tell the page
    // about arrivals and removals.
    panel->StopPanelTimer(CUpgradeRK110Dlg::kTimerWatch);
    // Waits for the monitor's first listing so the -1 checked next is a real starting state.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.PortMonitor()->HasListed(); }, kWaitMs));
    EXPECT_EQ(panel->GetPort(), -1);
    PlugFirstGen(5, "RK110");
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel->GetPort() == 5; }, kWaitMs));
    links_.back()->Stop();
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel->GetPort() == -1; }, kWaitMs));
}

TEST_F(FamilyPanelTest, NoHandheldKeepsTheUpgradeButtonsOff) {
    auto* panel = Select<CUpgradeRK110Dlg>(100, CKestrixDlg::kRk110);
    panel->ChooseFile(FileKind::Bin, QStringLiteral("/tmp/a.bin"));
    panel->ChooseFile(FileKind::Aut, QStringLiteral("/tmp/a.AUT"));
    // Gives the page time to react to the chosen files before the port is read.
    QTest::qWait(200);
    panel->RefreshDevice();
    EXPECT_EQ(panel->GetPort(), -1);
    for (int id : {CFamilyUpgradePanel::kCmdUpgradeBin, CFamilyUpgradePanel::kCmdUpgradeAut}) {
        EXPECT_FALSE(panel->Button(id)->isEnabled()) << id;
    }
    // Pressed anyway (a stale state): nothing is shown.
    panel->UpgradeWith(FileKind::Bin);
    // A short wait is enough here, since no message is expected at all.
    EXPECT_TRUE(TakeMessage(500).isEmpty());
    EXPECT_EQ(CDlgDownloadUniteDev::Current(), nullptr);
}

TEST_F(FamilyPanelTest, PathsAreRememberedPerProduct) {
    auto* panel = Select<CUpgradeRK110Dlg>(100, CKestrixDlg::kRk110);  // kind 1
    panel->ChooseFile(FileKind::Bin, QStringLiteral("/data/rk110.bin"));
    panel->ChooseFile(FileKind::Aut, QStringLiteral("/data/rk110.AUT"));
    // Switching product keeps the same page; the next checks show it shows the new product's own
    // paths, empty at first.
    dlg.OnCommand(161);  // RK115, kind 15
    EXPECT_EQ(panel->GetProductKind(), 15);
    EXPECT_EQ(panel->BinPath(), QString());
    EXPECT_EQ(panel->Edit(CFamilyUpgradePanel::kEditBin)->text(), QString());
    EXPECT_EQ(panel->Edit(CFamilyUpgradePanel::kEditAut)->text(), QString());
    // Back on kind 1 the page brings back the paths chosen for it.
    dlg.OnCommand(100);
    EXPECT_EQ(panel->BinPath(), QStringLiteral("/data/rk110.bin"));
    EXPECT_EQ(panel->Edit(CFamilyUpgradePanel::kEditBin)->text(),
              QStringLiteral("/data/rk110.bin"));
    EXPECT_EQ(panel->Edit(CFamilyUpgradePanel::kEditAut)->text(),
              QStringLiteral("/data/rk110.AUT"));
}

// The products whose row does not ask for the paths to be shown (RK140, RK145, RK160, PQ380)
// still show their own, and a path typed into the box enables Update.
TEST_F(FamilyPanelTest, EveryProductShowsItsOwnPathsAndATypedOneEnablesUpdate) {
    PlugFirstGen(3, "RK110");
    auto* panel = Select<CUpgradeRK110Dlg>(100, CKestrixDlg::kRk110);
    ASSERT_TRUE(WaitPort(panel, 3));
    QLineEdit* bin = panel->Edit(CFamilyUpgradePanel::kEditBin);
    QLineEdit* aut = panel->Edit(CFamilyUpgradePanel::kEditAut);
    CSkinButtonEx* update = panel->Button(CFamilyUpgradePanel::kCmdUpgradeBin);
    panel->ChooseFile(FileKind::Bin, QStringLiteral("/data/rk110.bin"));
    panel->ChooseFile(FileKind::Aut, QStringLiteral("/data/rk110.AUT"));
    // Each of these commands must show empty boxes and a disabled Update, then switching back to
    // 100 must bring back the RK110 paths unchanged.
    for (int command : {162, 163, 160, 158}) {  // RK140, RK145, RK160, PQ380
        SCOPED_TRACE(command);
        dlg.OnCommand(command);
        EXPECT_EQ(bin->text(), QString());
        EXPECT_EQ(aut->text(), QString());
        EXPECT_FALSE(update->isEnabled());
        dlg.OnCommand(100);
        EXPECT_EQ(bin->text(), QStringLiteral("/data/rk110.bin"));
        EXPECT_EQ(aut->text(), QStringLiteral("/data/rk110.AUT"));
    }
    dlg.OnCommand(162);
    bin->setFocus();
    // Typing into the box updates the page's path for kind 162 and enables Update, and switching
    // away and back shows the typed path was kept for that product.
    QTest::keyClicks(bin, QStringLiteral("/data/rk140.bin"));
    EXPECT_EQ(panel->BinPath(), QStringLiteral("/data/rk140.bin"));
    EXPECT_TRUE(update->isEnabled());
    dlg.OnCommand(100);
    EXPECT_EQ(bin->text(), QStringLiteral("/data/rk110.bin"));
    dlg.OnCommand(162);
    EXPECT_EQ(bin->text(), QStringLiteral("/data/rk140.bin"));
}

// Each case: what the handheld reports, the page's product, the file, and the message shown.
TEST_F(FamilyPanelTest, Rk110ChecksInTheirOrder) {
    // file names a file holding just "x" when non-empty; empty writes a real update file for
    // catalogue kind 2 instead.
    struct Case {
        const char* what;
        const char* reported;
        int kind;
        const char* file;  // "" writes a .bin of another product
        const char* message;
    } cases[] = {
        {"'RK110|1' is RK110", "RK110|1", 1, "fw.txt", "File format incorrect!"},
        {"another model", "RK120", 1, "fw.bin", CFamilyUpgradePanel::kTextMismatch},
        {"a name the catalogue lacks", "AB", 1, "fw.bin", CFamilyUpgradePanel::kTextMismatch},
        {"neither the product nor the name in the catalogue", "ZZ999", 99, "fw.bin",
         CFamilyUpgradePanel::kTextMismatch},
        {"a file of another product", "RK110", 1, "", "Wrong file!"},
    };
    auto* panel = Select<CUpgradeRK110Dlg>(100, CKestrixDlg::kRk110);
    // Each case uses the next port so its handheld is new to the page.
    int com = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlugFirstGen(com, c.reported);
        ASSERT_TRUE(WaitPort(panel, com));
        // Set after the port is found, so the page judges the handheld against this kind,
        // including kind 99 in the fourth case.
        panel->SetProductKind(c.kind);
        const std::string path = *c.file ? (dir_ / c.file).string()
                                         : WriteUpdate(Catalogued(2), Body(300, 5), "other.bin");
        if (*c.file) std::ofstream(path) << "x";
        panel->ChooseFile(FileKind::Bin, QString::fromStdString(path));
        Press(panel, CFamilyUpgradePanel::kCmdUpgradeBin);
        EXPECT_EQ(TakeMessage(), QString::fromUtf8(c.message));
        // The page must end its checking and upgrading without opening a download dialog before
        // the handheld is unplugged.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !panel->IsChecking() && !panel->IsUpgrading(); },
                                    kWaitMs));
        EXPECT_EQ(CDlgDownloadUniteDev::Current(), nullptr);
        links_.back()->Stop();
        // The page must report no port again before the next case plugs a new handheld.
        ASSERT_TRUE(WaitPort(panel, -1));
        ++com;
    }
}

TEST_F(FamilyPanelTest, HandTypedPathIsUsedByTheUpgradeButton) {
    PlugFirstGen(3, "RK110");
    auto* panel = Select<CUpgradeRK110Dlg>(100, CKestrixDlg::kRk110);
    ASSERT_TRUE(WaitPort(panel, 3));
    panel->ChooseFile(FileKind::Bin, QStringLiteral("/data/remembered.bin"));
    // The typed path overrides the chosen one; a .txt name makes the page refuse it with the
    // format message, proving which path was used.
    panel->Edit(CFamilyUpgradePanel::kEditBin)->setText(QStringLiteral("/data/typed.txt"));
    Press(panel, CFamilyUpgradePanel::kCmdUpgradeBin);
    EXPECT_EQ(TakeMessage(), QStringLiteral("File format incorrect!"));
}

TEST_F(FamilyPanelTest, Pq310AdoptsAProgrammerRelativeAndRefusesOtherFamilies) {
    auto* panel = Select<CUpgradePQ310Dlg>(152, CKestrixDlg::kPq310);  // PQ310, kind 8
    // The PQ310 page hides the AUT path box.
    EXPECT_EQ(panel->Edit(CFamilyUpgradePanel::kEditAut)->isVisible(), false);

    // A tool the catalogue files under DevType 7 (an RK110-family product) is refused.
    PlugFirstGen(3, "PQ340");
    ASSERT_TRUE(WaitPort(panel, 3));
    panel->ChooseFile(FileKind::Bin, QString::fromStdString((dir_ / "t.txt").string()));
    Press(panel, CFamilyUpgradePanel::kCmdUpgradeBin);
    EXPECT_EQ(TakeMessage(), QString::fromUtf8(CFamilyUpgradePanel::kTextMismatch));
    links_.back()->Stop();
    ASSERT_TRUE(WaitPort(panel, -1));

    // One of DevType 27 is taken in place of the product: its type, the product's other fields.
    PlugFirstGen(4, "PQ370");
    ASSERT_TRUE(WaitPort(panel, 4));
    // The upgrade is pressed only after the page's check of the new handheld has ended, so the
    // adoption has already happened.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->IsChecking(); }, kWaitMs));
    Press(panel, CFamilyUpgradePanel::kCmdUpgradeBin);
    EXPECT_EQ(TakeMessage(), QStringLiteral("File format incorrect!"));
    // After adoption the record has type 27 but still the name and USB type of kind 8, and the
    // page's product kind is 27.
    EXPECT_EQ(panel->GetRecord().DevType, 27);
    EXPECT_EQ(panel->GetRecord().DevName, Catalogued(8).DevName);
    EXPECT_EQ(panel->GetRecord().USBType, Catalogued(8).USBType);
    EXPECT_EQ(panel->GetProductKind(), 27);
    // The second upgrade uses the adopted type's record throughout: its protocol family asks
    // the tool (which answers as a programmer now), its name and USB type.
    links_.back()->Stop();
    ASSERT_TRUE(WaitPort(panel, -1));
    sim::ProgrammerDevice::Options relative;
    relative.appIdent = "PQ370|1";
    // This time the handheld answers as a programmer, so the record now holds the catalogue's name
    // and USB type for type 27.
    Plug(std::make_shared<sim::ProgrammerDevice>(relative), 5);
    ASSERT_TRUE(WaitPort(panel, 5));
    Press(panel, CFamilyUpgradePanel::kCmdUpgradeBin);
    EXPECT_EQ(TakeMessage(), QStringLiteral("File format incorrect!"));
    EXPECT_EQ(panel->GetRecord().DevType, 27);
    EXPECT_EQ(panel->GetRecord().DevName, Catalogued(27).DevName);
    EXPECT_EQ(panel->GetRecord().USBType, Catalogued(27).USBType);
    // The path stays when the main window switches products.
    dlg.OnCommand(159);
    EXPECT_EQ(panel->GetProductKind(), 12);
    EXPECT_EQ(panel->Edit(CFamilyUpgradePanel::kEditBin)->text(),
              QString::fromStdString((dir_ / "t.txt").string()));
}

TEST_F(FamilyPanelTest, Pq310FileKindFollowsTheProduct) {
    struct Case {
        int command, kind;
        ImageKind fileKind;
    } cases[] = {{152, 8, ImageKind::Application}, {159, 12, ImageKind::Programmer}};
    auto* panel = Select<CUpgradePQ310Dlg>(152, CKestrixDlg::kPq310);
    int com = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        dlg.OnCommand(c.command);
        ASSERT_EQ(panel->GetProductKind(), c.kind);
        const DevTypeInfo product = Catalogued(c.kind);
        // The handheld is simulated to match the product's USB type, so the page finds a handheld
        // of the right kind.
        if (product.USBType == ProtocolKind::Programmer) {
            sim::ProgrammerDevice::Options o;
            o.appIdent = product.DevName + "|1";
            Plug(std::make_shared<sim::ProgrammerDevice>(o), com);
        } else {
            PlugFirstGen(com, product.DevName);
        }
        ASSERT_TRUE(WaitPort(panel, com));
        // A file the product refuses: the dialog is not run, the request is what it would get.
        panel->ChooseFile(FileKind::Bin, QString::fromStdString(
                                             WriteUpdate(Catalogued(1), Body(64, 1), "no.bin")));
        Press(panel, CFamilyUpgradePanel::kCmdUpgradeBin);
        // The programmer takes the file whole and opens the dialog; the tyre tool refuses it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return panel->LastDownload().record.DevType == c.kind; },
                                    kWaitMs));
        EXPECT_EQ(panel->LastDownload().fileKind, c.fileKind);
        EXPECT_EQ(panel->LastDownload().record.DevType, c.kind);
        // The run ends either by opening a dialog or by leaving the upgrading state with a
        // message; both are awaited here.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !panel->IsUpgrading() || CDlgDownloadUniteDev::Current(); }, kWaitMs));
        if (CDlgDownloadUniteDev* d = CDlgDownloadUniteDev::Current()) {
            d->close();
        } else {
            EXPECT_EQ(TakeMessage(), QStringLiteral("Wrong file!"));
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->IsUpgrading(); }, kWaitMs));
        // Clears the chosen file so the next case starts without one.
        panel->ChooseFile(FileKind::Bin, QString());
        links_.back()->Stop();
        ASSERT_TRUE(WaitPort(panel, -1));
        // The next case uses the next port.
        ++com;
    }
}

}  // namespace
}  // namespace kestrix
