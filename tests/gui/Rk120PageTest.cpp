// The RK120 family page in the main window, offscreen, against simulated handhelds plugged in
// through the test's own port-map folder: print mode fed by a handheld printing at 57600 baud,
// and the upgrade mode's differences from the RK110 page.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QTest>
#include <QTextBlock>
#include <QUrl>
#include <filesystem>
#include <fstream>

#include "GuiTestSupport.h"
#include "SimFixtures.h"
#include "core/packages/ConfigHelper.h"
#include "core/packages/UpdateFile.h"
#include "core/platform/SerialLineFormat.h"
#include "core/shell/TraceLog.h"
#include "core/workflows/PrintLink.h"
#include "gui/controls/MyRichEdit.h"
#include "gui/controls/SafeDC.h"
#include "gui/controls/SkinButtonEx.h"
#include "gui/shell/KestrixDlg.h"
#include "gui/workflows/DlgDownloadUniteDev.h"
#include "gui/workflows/EditorHandOver.h"
#include "gui/workflows/ModeTab.h"
#include "gui/workflows/PrintLog.h"
#include "gui/workflows/UpgradeDlgNew.h"
#include "gui/workflows/UpgradeRK120Dlg.h"
#include "sim/lib/FirstGenDevice.h"

namespace kestrix {
namespace {

// Bound for every qWaitFor in these tests: a condition still false after it makes the ASSERT or
// EXPECT fail instead of hanging the run.
constexpr int kWaitMs = 60000;  // generous: the machine is shared
// Menu command ids passed to dlg_.OnCommand. Select fetches the kRk120 panel for both kCmdRk120
// and kCmdVn260, so the VN260 test runs on the same CUpgradeRK120Dlg page.
constexpr int kCmdRk120 = 103;
constexpr int kCmdVn260 = 108;
// Selects a page other than the RK120 one; the port test uses it to make the RK120 page give up
// its print port.
constexpr int kCmdRk110 = 100;

// Each test gets a fresh main window, started and shown offscreen. Handhelds are plugged in
// through the base fixture's Plug, and links_ counts them for Select.
class Rk120PageTest : public test::PtyPortMapFixture {
  protected:
    // The base fixture's setup runs before StartUp. processEvents lets the shown window handle its
    // pending events before the test body starts.
    void SetUp() override {
        PortMapFixture::SetUp();
        ASSERT_TRUE(dlg_.StartUp());
        dlg_.show();
        QApplication::processEvents();
    }
    void TearDown() override {
        // Any download dialog still open is deleted before the base teardown runs, so it does not
        // outlive the fixture's ports.
        if (CDlgDownloadUniteDev* d = CDlgDownloadUniteDev::Current()) delete d;
        PortMapFixture::TearDown();
    }
    // The Auto Identify wait's result is discarded, so after 15 s without an answer Select goes on
    // anyway. The checks on the returned page are EXPECTs, so a test carries on with whatever page
    // was found.
    CUpgradeRK120Dlg* Select(int commandId) {
        // The Auto Identify page shown at start identifies what was plugged in (a handheld that
        // only prints never answers it); a page is picked once it has looked.
        if (auto* generic = dynamic_cast<CUpgradeDlgNew*>(dlg_.GetPanel(CKestrixDlg::kGeneric))) {
            (void)QTest::qWaitFor(
                [&] { return generic->Watch().Get().connected.size() >= links_.size(); }, 15000);
        }
        dlg_.OnCommand(commandId);
        auto* page = dynamic_cast<CUpgradeRK120Dlg*>(dlg_.GetPanel(CKestrixDlg::kRk120));
        EXPECT_NE(page, nullptr);
        EXPECT_TRUE(page != nullptr && page->isVisible());
        return page;
    }
    // Plugs a handheld that prints (it answers nothing) at 57600 baud.
    sim::SimLink& PlugPrinter(int com) {
        // A ScriptedDevice with no script answers nothing, so the page sees only what the test
        // sends with Print, at PrintLink::kBaud, which the port test expects to be 57600.
        return Plug(std::make_shared<test::ScriptedDevice>(), com, platform::PortMap::Group::Cdc,
                    PrintLink::kBaud);
    }
    // Sends the bytes exactly as given, with no line end added; a line reaches the log only when
    // the string itself carries the line feed.
    static void Print(sim::SimLink& link, const std::string& bytes) {
        link.Send(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    // Waits for the print port to reach the wanted state, open or closed. The page opens and
    // closes the port on its own ticks, so this cannot be checked right after a command.
    bool WaitPrintPort(CUpgradeRK120Dlg* page, bool open) {
        return QTest::qWaitFor([&] { return page->PrintPort().IsOpen() == open; }, kWaitMs);
    }
    QString LogText(CUpgradeRK120Dlg* page) { return page->LogView()->toPlainText(); }
    // The event carries its target-local position and the matching global one. sendEvent delivers
    // it at once instead of queueing it, so a test can check its effect on the next line.
    void Send(QWidget* target, QEvent::Type type, QPoint local, Qt::MouseButton button,
              Qt::MouseButtons buttons) {
        QMouseEvent event(type, QPointF(local), QPointF(target->mapToGlobal(local)), button,
                          buttons, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    }
    // The release gives NoButton as the buttons still held, as a real release does once the left
    // button is up.
    void Click(QPoint p) {
        Send(&dlg_, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
        Send(&dlg_, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
    }
    // The centre of the column item with a command id.
    QPoint ItemCentre(int commandId) { return test::ColumnItemCentre(dlg_, commandId); }

    CKestrixDlg dlg_;
};

// Port 5 carries a printing handheld; the page is switched to print mode before any byte is sent.
TEST_F(Rk120PageTest, PrintModeShowsWhatTheHandheldPrints) {
    sim::SimLink& link = PlugPrinter(5);
    CUpgradeRK120Dlg* page = Select(kCmdRk120);
    page->OnCommand(CUpgradeRK120Dlg::kCmdToPrint);
    ASSERT_TRUE(WaitPrintPort(page, true));

    // 'A', 'B' alone show nothing: the line waits for its line feed, the report is under way.
    Print(link, "AB");
    // Bytes without a line feed stay in the reception's current line and are not yet in the log.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->Reception().CurrentLine() == "AB"; }, kWaitMs));
    EXPECT_TRUE(LogText(page).isEmpty());
    EXPECT_NE(page->GetLastByteMark(), 0u);

    // The wait cursor is expected only while a reception is under way. With no override cursor the
    // check compares the arrow shape, so a missing override fails it too.
    EXPECT_EQ(
        QApplication::overrideCursor() ? QApplication::overrideCursor()->shape() : Qt::ArrowCursor,
        Qt::WaitCursor);

    // The line feed ends the line. The carriage return before it does not reach the log, which
    // holds one block, "AB".
    Print(link, "\r\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !LogText(page).isEmpty(); }, kWaitMs));
    EXPECT_EQ(LogText(page), QStringLiteral("AB\n"));
    EXPECT_EQ(page->LogView()->document()->firstBlock().text(), QStringLiteral("AB"));

    // The report ends at a tick of the page's timer: the pointer works again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->GetLastByteMark() == 0; }, kWaitMs));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    // A byte of 0xB0 or above goes into the line without starting a reception mark.
    Print(link, "25\xB0");
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return page->Reception().CurrentLine().size() == 3; }, kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->GetLastByteMark() == 0; }, kWaitMs));
    Print(link, "\xB0");
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return page->Reception().CurrentLine() == "25\xB0\xB0"; }, kWaitMs));
    EXPECT_EQ(page->GetLastByteMark(), 0u) << "0xB0 does not refresh the mark";
    Print(link, "C\r\n");
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return LogText(page).count(QLatin1Char('\n')) == 2; }, kWaitMs));
    // Each 0xB0 byte shows as U+00B0, the degree sign, so these bytes are read as Latin-1 and not
    // as UTF-8.
    EXPECT_EQ(LogText(page), QStringLiteral("AB\n25\u00B0\u00B0C\n"));

    // A line that never ends is wrapped within its bound; control bytes are written out.
    page->OnCommand(CUpgradeRK120Dlg::kCmdClear);
    // Worked numbers: 1500 'x' bytes wrap into 512 + 512 + 476 = 1500. ESC and BEL are written as
    // the escapes \x1B and \x07 at the end of the last piece, before the line end.
    Print(link, std::string(1500, 'x') + "\x1B\a\r\n");
    const QString x512 = QString(512, QLatin1Char('x'));
    const QString shown =
        x512 + "\n" + x512 + "\n" + QString(476, QLatin1Char('x')) + "\\x1B\\x07\n";
    ASSERT_TRUE(QTest::qWaitFor([&] { return LogText(page) == shown; }, kWaitMs))
        << LogText(page).size();
    // Besides the per-line wrap, the log view has a block limit, so a long printout cannot grow
    // the log without end.
    EXPECT_GT(page->LogView()->document()->maximumBlockCount(), 0) << "the log is bounded too";
}

// While a report arrives, the main window and the page ignore the pointer: no page change, no
// drag, no hover image; once the report is over the pointer works again.
TEST_F(Rk120PageTest, PointerIsIgnoredWhileAHandheldPrints) {
    sim::SimLink& link = PlugPrinter(5);
    CUpgradeRK120Dlg* page = Select(kCmdRk120);
    page->OnCommand(CUpgradeRK120Dlg::kCmdToPrint);
    ASSERT_TRUE(WaitPrintPort(page, true));
    // The page may open its port again on a tick (a busy machine makes that likely), and a fresh
    // open discards what was on the line: the handheld prints until the page is receiving.
    bool receiving = false;
    // Each attempt sends "REPORT" and gives the page 1.5 s to start a mark. Twenty attempts let a
    // reopened port catch a later burst.
    for (int attempt = 0; attempt < 20 && !receiving; ++attempt) {
        Print(link, "REPORT");
        receiving = QTest::qWaitFor([&] { return page->GetLastByteMark() != 0; }, 1500);
    }
    ASSERT_TRUE(receiving);

    // Picture taken while receiving; the hover move below must leave it unchanged.
    const QImage before = dlg_.OffscreenImage()->Picture();
    // While a mark is set, a click on column item 140 leaves the RK120 panel in place. The same
    // click at the end of the test reaches kDtc, which shows the click itself is a working page
    // change.
    Click(ItemCentre(140));
    EXPECT_EQ(dlg_.GetPanelIndex(), CKestrixDlg::kRk120);
    // A press on the main window's area at (400, 30) must not start a drag while the page
    // receives.
    Send(&dlg_, QEvent::MouseButtonPress, QPoint(400, 30), Qt::LeftButton, Qt::LeftButton);
    EXPECT_FALSE(dlg_.IsDragging());
    Send(&dlg_, QEvent::MouseMove, ItemCentre(125), Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(dlg_.OffscreenImage()->Picture(), before) << "no hover image either";
    // The tab's centre comes from its geometry in parent coordinates; subtracting pos() turns it
    // into the tab's own coordinates for the press and release.
    const QPoint tab = page->Tab(CUpgradeRK120Dlg::kCmdToUpgrade)->geometry().center();
    Send(page->Tab(CUpgradeRK120Dlg::kCmdToUpgrade), QEvent::MouseButtonPress,
         tab - page->Tab(CUpgradeRK120Dlg::kCmdToUpgrade)->pos(), Qt::LeftButton, Qt::LeftButton);
    Send(page->Tab(CUpgradeRK120Dlg::kCmdToUpgrade), QEvent::MouseButtonRelease,
         tab - page->Tab(CUpgradeRK120Dlg::kCmdToUpgrade)->pos(), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(page->GetMode(), CUpgradeRK120Dlg::kModePrint);

    // Once the mark is cleared, the same pointer actions work again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->GetLastByteMark() == 0; }, kWaitMs));
    Click(ItemCentre(140));
    EXPECT_EQ(dlg_.GetPanelIndex(), CKestrixDlg::kDtc);
}

TEST_F(Rk120PageTest, PrintModeHoldsTheHandheldsPortAt57600) {
    PlugPrinter(6);
    CUpgradeRK120Dlg* page = Select(kCmdRk120);
    // A freshly selected page is in upgrade mode: only the tab that leads to the other mode is
    // visible, and the print port is closed.
    EXPECT_EQ(page->GetBackgroundId(), CUpgradeRK120Dlg::kBackgroundUpgrade);
    EXPECT_TRUE(page->Tab(CUpgradeRK120Dlg::kCmdToPrint)->isVisible());
    EXPECT_FALSE(page->Tab(CUpgradeRK120Dlg::kCmdToUpgrade)->isVisible());
    EXPECT_FALSE(page->PrintPort().IsOpen());

    // The click switches mode and background at once. The port opens later, so it is waited for.
    page->Tab(CUpgradeRK120Dlg::kCmdToPrint)->click();
    EXPECT_EQ(page->GetMode(), CUpgradeRK120Dlg::kModePrint);
    EXPECT_EQ(page->GetBackgroundId(), CUpgradeRK120Dlg::kBackgroundPrint);
    ASSERT_TRUE(WaitPrintPort(page, true));
    platform::LineFormat format;
    ASSERT_TRUE(page->PrintPort().GetLineFormat(format));
    // The print port runs at 57600 baud, no parity, 8 data bits and 1 stop bit.
    EXPECT_EQ(format, (platform::LineFormat{57600, 'N', 8, 1}));
    EXPECT_TRUE(page->LogView()->isVisible());
    EXPECT_EQ(page->LogView()->geometry(), QRect(90, 45, 513, 425));
    EXPECT_FALSE(page->Edit(CFamilyUpgradePanel::kEditBin)->isVisible());
    // The tabs keep their places: Upgrade first, Printout under it, in either mode.
    EXPECT_EQ(page->Tab(CUpgradeRK120Dlg::kCmdToUpgrade)->geometry(), QRect(2, 31, 72, 40));
    EXPECT_EQ(page->Button(CFamilyUpgradePanel::kCmdUpgradeBin), nullptr);
    // Ids 153 to 156 are the print-mode log tools, each 35 by 17 with a tooltip.
    const std::pair<int, const char*> tools[] = {
        {153, "Copy all"}, {154, "Open in text editor"}, {155, "Clear"}, {156, "Print"}};
    for (const auto& [id, tip] : tools) {
        CSkinButtonEx* tool = page->Button(id);
        ASSERT_NE(tool, nullptr) << id;
        EXPECT_EQ(tool->toolTip(), QString::fromLatin1(tip));
        EXPECT_EQ(tool->size(), QSize(35, 17));
    }

    // Another page takes the port from it; coming back opens it again.
    dlg_.OnCommand(kCmdRk110);
    EXPECT_FALSE(page->PrintPort().IsOpen());
    Select(kCmdRk120);
    ASSERT_TRUE(WaitPrintPort(page, true));

    // Back in upgrade mode the port is closed, the log and its tools are gone, and the upgrade
    // button is back.
    page->Tab(CUpgradeRK120Dlg::kCmdToUpgrade)->click();
    EXPECT_EQ(page->GetMode(), CUpgradeRK120Dlg::kModeUpgrade);
    EXPECT_FALSE(page->PrintPort().IsOpen());
    EXPECT_FALSE(page->LogView()->isVisible());
    EXPECT_EQ(page->Button(153), nullptr);
    EXPECT_NE(page->Button(CFamilyUpgradePanel::kCmdUpgradeBin), nullptr);
    EXPECT_EQ(page->Tab(CUpgradeRK120Dlg::kCmdToPrint)->geometry(), QRect(2, 71, 72, 40));
}

// A port that cannot be opened yet (nothing plugged) is opened once the handheld arrives,
// without a message.
TEST_F(Rk120PageTest, PrintModeOpensAHandheldPluggedInLater) {
    // Nothing is plugged in yet, so print mode starts with the port closed.
    CUpgradeRK120Dlg* page = Select(kCmdRk120);
    page->OnCommand(CUpgradeRK120Dlg::kCmdToPrint);
    EXPECT_FALSE(page->PrintPort().IsOpen());
    // Plugging the handheld in later is enough: the page opens its port with no further command.
    sim::SimLink& link = PlugPrinter(8);
    ASSERT_TRUE(WaitPrintPort(page, true));
    Print(link, "OK\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return LogText(page) == QStringLiteral("OK\n"); }, kWaitMs));
    // After the unplug the page drops its port number to -1 and closes the print port. No message
    // box may be visible after that.
    link.Stop();  // unplugged
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->GetPort() == -1; }, kWaitMs));
    ASSERT_TRUE(WaitPrintPort(page, false));
    for (QWidget* w : QApplication::topLevelWidgets()) {
        EXPECT_FALSE(qobject_cast<QMessageBox*>(w) && w->isVisible());
    }
}

TEST_F(Rk120PageTest, LogToolsCopyEditAndClear) {
    sim::SimLink& link = PlugPrinter(4);
    CUpgradeRK120Dlg* page = Select(kCmdRk120);
    page->OnCommand(CUpgradeRK120Dlg::kCmdToPrint);
    ASSERT_TRUE(WaitPrintPort(page, true));
    const std::string report = "READINESS\r\nMIL OFF\r\nP0420 Catalyst\r\n";
    Print(link, report);
    const QString shown = QStringLiteral("READINESS\nMIL OFF\nP0420 Catalyst\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return LogText(page) == shown; }, kWaitMs));

    // Copy puts the whole log on the clipboard and leaves the cursor at the end with no selection.
    page->Button(CUpgradeRK120Dlg::kCmdCopy)->click();
    EXPECT_EQ(QApplication::clipboard()->text(), shown);
    EXPECT_FALSE(page->LogView()->textCursor().hasSelection());
    EXPECT_TRUE(page->LogView()->textCursor().atEnd());

    // The caught file URL stands for the editor hand-over. The file must be the page's
    // LastEditorFile and hold the log text as UTF-8.
    test::UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "Open");
    page->Button(CUpgradeRK120Dlg::kCmdEdit)->click();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    ASSERT_EQ(catcher.urls.size(), 1u);
    const QString file = catcher.urls[0].toLocalFile();
    EXPECT_EQ(file, page->LastEditorFile());
    QFile text(file);
    ASSERT_TRUE(text.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(text.readAll()), shown);
    text.remove();

    // A hand-over or a printout that fails says why, never nothing.
    page->m_openFile = [](const QUrl&) { return false; };
    page->Button(CUpgradeRK120Dlg::kCmdEdit)->click();
    QMessageBox* box = test::WaitMessageBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), EditorFailureText());
    EXPECT_TRUE(box->informativeText().startsWith(QStringLiteral("No text editor")));
    EXPECT_TRUE(box->informativeText().contains(page->LastEditorFile()));
    box->button(QMessageBox::Ok)->click();
    QFile::remove(page->LastEditorFile());
    page->m_printLog = [](QWidget*, QTextEdit*) { return false; };
    page->Button(CUpgradeRK120Dlg::kCmdPrint)->click();
    box = test::WaitMessageBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), PrintFailureText());
    // The details depend on whether a printer is present, and the two texts differ, so the box
    // tells the user which case applies.
    EXPECT_EQ(box->informativeText(), PrintFailureDetails(HasPrinter()));
    EXPECT_NE(PrintFailureDetails(false), PrintFailureDetails(true));
    box->button(QMessageBox::Ok)->click();
    // After the failed printout the page is enabled again.
    EXPECT_TRUE(page->isEnabled());

    // Clear empties the whole log, even with the cursor at the start.
    page->LogView()->moveCursor(QTextCursor::Start);
    page->Button(CUpgradeRK120Dlg::kCmdClear)->click();
    EXPECT_TRUE(LogText(page).isEmpty());
}

// ---- Upgrade mode ---------------------------------------------------------------------------

class Rk120UpgradeTest : public Rk120PageTest {
  protected:
    void SetUp() override {
        Rk120PageTest::SetUp();
        // Trace records go under the test's own folder, where TraceRecords reads dir_/log.
        // TearDown clears this setting before the base teardown.
        CTraceLog::GetInstance().SetWorkingFolder(dir_.str());
    }
    void TearDown() override {
        CTraceLog::GetInstance().SetWorkingFolder({});
        Rk120PageTest::TearDown();
    }
    // Worked numbers: the 3000-byte body is i * 7 + 3 cut to a byte, so i = 0 gives 3 and i = 37
    // gives 262 - 256 = 6. body_ keeps it for comparison with the simulated flash.
    std::string WriteUpdate(int devType) {
        const DevTypeInfo product = CConfigHelper::GetInstance().GetDevTypeInfo(devType);
        test::Bytes body(3000);
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7 + 3);
        body_ = body;
        const test::Bytes file = MakeUpdateFile(product, body, product.DevName);
        const std::string path = (dir_ / "fw.bin").string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()),
                   static_cast<std::streamsize>(file.size()));
        return path;
    }
    // The upgrade button may be disabled until the page has seen the device, so RefreshDevice is
    // called on each poll until the button is enabled.
    void PressUpgrade(CUpgradeRK120Dlg* page) {
        CSkinButtonEx* button = page->Button(CFamilyUpgradePanel::kCmdUpgradeBin);
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                page->RefreshDevice();
                return button->isEnabled();
            },
            kWaitMs));
        button->click();
    }
    // Every trace record written so far, without its time stamp.
    std::vector<std::string> TraceRecords() {
        std::vector<std::string> records;
        // Each line is kept after its first tab, dropping the time stamp; a line with no tab is
        // kept whole.
        for (const auto& entry : std::filesystem::directory_iterator(dir_ / "log")) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                const size_t tab = line.find('\t');
                records.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
            }
        }
        return records;
    }
    test::Bytes body_;
};

// A VN260 update of device type 6 is chosen through the RK120 page. The download must finish with
// the body in flash and be recorded as an application image.
TEST_F(Rk120UpgradeTest, Vn260UpgradesWithoutTheNameCheck) {
    auto sim = std::make_shared<sim::FirstGenDevice>(sim::FirstGenDevice::Options{"VN260", 0});
    Plug(sim, 3);
    CUpgradeRK120Dlg* page = Select(kCmdVn260);
    page->ChooseFile(FileKind::Bin, QString::fromStdString(WriteUpdate(6)));
    PressUpgrade(page);
    ASSERT_TRUE(
        QTest::qWaitFor([] { return CDlgDownloadUniteDev::Current() != nullptr; }, kWaitMs));
    CDlgDownloadUniteDev* download = CDlgDownloadUniteDev::Current();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return download->StatusText() == QStringLiteral("Update done!"); }, kWaitMs));
    EXPECT_EQ(sim->Flash(), body_);
    EXPECT_EQ(page->LastDownload().fileKind, ImageKind::Application);
    EXPECT_EQ(page->LastDownload().record.DevType, 6);
    // The page never asked the handheld for its name (the download dialog finds it by name).
    for (const std::string& record : TraceRecords()) {
        // The Auto Identify page's own identification is not the RK120 page's.
        if (record.find("CUpgradeDlgNew::") != std::string::npos) continue;
        // Outside the Auto Identify page's own records, no IsDevTypeMatch record may appear on
        // this path.
        EXPECT_EQ(record.find("IsDevTypeMatch"), std::string::npos) << record;
    }
}

TEST_F(Rk120UpgradeTest, NameMismatchIsRefusedAndTraced) {
    // The handheld reports "RK110|1" while the update file is for type 2, the RK120 page's, so the
    // name check must refuse it.
    Plug(std::make_shared<sim::FirstGenDevice>(sim::FirstGenDevice::Options{"RK110|1", 0}), 3);
    CUpgradeRK120Dlg* page = Select(kCmdRk120);
    page->ChooseFile(FileKind::Bin, QString::fromStdString(WriteUpdate(2)));
    PressUpgrade(page);
    QMessageBox* box = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
            }
            return box != nullptr;
        },
        kWaitMs));
    EXPECT_EQ(box->text(), QString::fromLatin1(CFamilyUpgradePanel::kTextMismatch));
    box->button(QMessageBox::Ok)->click();
    // After the mismatch box is dismissed, no download dialog may exist.
    EXPECT_EQ(CDlgDownloadUniteDev::Current(), nullptr);

    // The records show the port [3], then the name RK110 and type 1 split from "RK110|1", then the
    // failure naming what the file expected: RK120, type 2.
    const std::vector<std::string> expected = {
        "TL_INFO:IsDevTypeMatch [3]",
        "TL_INFO:IsDevTypeMatch sDevName[RK110]",
        "TL_INFO:IsDevTypeMatch sDevName[RK110] devType[1] ",
        "TL_INFO:IsDevTypeMatch Failed sDevName[RK120] devType[2] ",
    };
    std::vector<std::string> traced;
    for (const std::string& record : TraceRecords()) {
        // The Auto Identify page's own identification is not the RK120 page's.
        if (record.find("CUpgradeDlgNew::") != std::string::npos) continue;
        if (record.find("IsDevTypeMatch") != std::string::npos) traced.push_back(record);
    }
    EXPECT_EQ(traced, expected);
}

}  // namespace
}  // namespace kestrix
