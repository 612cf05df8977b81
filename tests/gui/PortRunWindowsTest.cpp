// The Auto Identify page and the batch and multi-port windows it opens, over simulated
// handhelds plugged into a private port map, offscreen.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QMessageBox>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "../workflows/PortRunFixtures.h"
#include "TempDir.h"
#include "core/packages/ConfigHelper.h"
#include "gui/controls/ButtonST.h"
#include "gui/controls/SafeDC.h"
#include "gui/shell/KestrixDlg.h"
#include "gui/skin/SkinProvider.h"
#include "gui/workflows/BatchUpgradeDlg.h"
#include "gui/workflows/DlgDownloadUniteDev.h"
#include "gui/workflows/DlgUpdateDevProgress.h"
#include "gui/workflows/UpgradeDlgNew.h"

namespace kestrix::test {
namespace {

// Statuses as the rows show them; the padding differs between the batch and the multi-port window,
// so each has its own string for exact comparison.
constexpr const char* kBatchOk = "OK               : Update done!";
constexpr const char* kMultiOk = "OK     : Update done!";
constexpr const char* kMultiNg = "NG               : Failure!";
// Every wait is bounded at two minutes; a fast run returns as soon as the condition holds.
constexpr int kLongMs = 120000;

// A handheld that answers as one device while the panel identifies it and as another once the
// test switches it: a first-generation reader whose name check fails during an upgrade.
class SwitchableDevice : public sim::SimDevice {
  public:
    // Holds both devices from construction; each keeps its own state, so switching does not carry
    // state from one to the other.
    SwitchableDevice(std::shared_ptr<sim::SimDevice> first, std::shared_ptr<sim::SimDevice> second)
        : devices_{std::move(first), std::move(second)} {}
    // Every call goes to whichever device Current() picks at that moment.
    void Feed(const uint8_t* data, size_t size, sim::DeviceLink& link) override {
        Current().Feed(data, size, link);
    }
    void OnIdle(sim::DeviceLink& link) override { Current().OnIdle(link); }
    bool WantsIdle() const override { return Current().WantsIdle(); }
    // Only the current device is reset; the other keeps its state.
    void Reset() override { Current().Reset(); }
    // which must be 0 or 1, the two slots of devices_.
    void Use(int which) { which_ = which; }

  private:
    // which_ is atomic, so Use and the forwarding calls may run on different threads.
    sim::SimDevice& Current() const { return *devices_[static_cast<size_t>(which_.load())]; }
    std::shared_ptr<sim::SimDevice> devices_[2];
    std::atomic<int> which_{0};
};

// Runs the simulated handhelds over pseudo-terminals, with ports plugged into the fixture's
// private port map.
class AutoIdentTest : public PortRunFixture {
  protected:
    AutoIdentTest() { linkKind_ = SimLinkKind::Pty; }
    // Removes the download dialog still open, then any message box a test left up, then the main
    // window, and only then the base fixture's ports.
    void TearDown() override {
        if (CDlgDownloadUniteDev* d = CDlgDownloadUniteDev::Current()) delete d;
        // Message boxes left up by a test go with it.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(w) != nullptr) delete w;
        dlg.reset();
        PortRunFixture::TearDown();
    }

    // The main window starts on the Auto Identify page, whose watch sees this test's ports.
    void Start() {
        // A new window on every call, so a test can plug its ports first and the window's watch
        // sees them from the start.
        dlg = std::make_unique<CKestrixDlg>();
        ASSERT_TRUE(dlg->StartUp()) << "device.xml beside the test program";
        dlg->show();
        // Null when the generic page is not a CUpgradeDlgNew, which the assert catches.
        panel = dynamic_cast<CUpgradeDlgNew*>(dlg->GetPanel(CKestrixDlg::kGeneric));
        ASSERT_NE(panel, nullptr);
    }
    // qWaitFor keeps processing events while it waits, so the panel's scans and dialogs run
    // meanwhile.
    bool WaitFor(const std::function<bool()>& done, int ms = kLongMs) {
        return QTest::qWaitFor(done, ms);
    }
    bool WaitStatus(const QString& text) {
        return WaitFor([&] { return panel->StatusText() == text; });
    }
    bool WaitConnected(size_t count) {
        // Connected means all three: exactly count devices in the watch, at least one scan done,
        // and a status other than "No Device Connect".
        return WaitFor([&] {
            return panel->Watch().Get().connected.size() == count && panel->Scans() > 0 &&
                   panel->StatusText() != QLatin1String("No Device Connect");
        });
    }
    // Waits for the scan after `count` devices are connected to have reached the panel.
    bool WaitShown(size_t count) {
        if (!WaitConnected(count)) return false;
        // The scan count is read before RefreshDevice, so waiting for it to rise means a scan that
        // began after all devices were connected has finished; with Scans() at 4, the wait ends at
        // 5.
        const int seen = panel->Scans();
        panel->RefreshDevice();
        return WaitFor([&] { return panel->Scans() > seen; });
    }
    // What the panel saw and said, for a failure's message.
    std::string Describe() {
        std::string text = "connected:";
        for (const DevTypeInfo& d : panel->Watch().Get().connected)
            text += " " + d.DevId + "=" + d.DevName;
        for (const QString& m : MessageTexts()) text += "; message: " + m.toStdString();
        return text;
    }
    // Only visible boxes count; hidden ones may remain among the top-level widgets.
    std::vector<QString> MessageTexts() {
        std::vector<QString> texts;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible())
                texts.push_back(box->text());
        return texts;
    }
    bool WaitMessage(const QString& text) {
        return WaitFor([&] {
            auto t = MessageTexts();
            return std::find(t.begin(), t.end(), text) != t.end();
        });
    }
    // The body comes from Body(size, seed), so a test can later compare a handheld's flash with
    // Body(size, seed) directly.
    std::string WriteImage(const std::string& name, const std::string& devName, size_t size,
                           uint8_t seed) {
        // The catalogue is read when the main window starts up.
        DevTypeInfo product = CConfigHelper::GetInstance().GetDevTypeInfo(devName);
        // An empty DevName here means the catalogue was not read yet because Start() had not run.
        EXPECT_EQ(product.DevName, devName) << "write images after Start()";
        const std::string path = (dir_ / name).string();
        WriteBytes(path, MakeUpdateFile(product, Body(size, seed), ""));
        return path;
    }
    // One name per line with CRLF endings; an empty names vector writes an empty list file.
    void WriteList(const std::string& list, const std::vector<std::string>& names) {
        std::ofstream out((dir_ / list).string());
        for (const auto& n : names) out << n << "\r\n";
    }
    void Unplug(int com) {
        // Removing COMn under folder_/cdc is what the watch sees as the handheld being unplugged.
        std::filesystem::remove(std::filesystem::path(folder_) / "cdc" /
                                ("COM" + std::to_string(com)));
    }
    // The status column of every row, in model order.
    static std::vector<QString> Statuses(CPortRowModel& model) {
        std::vector<QString> s;
        for (int r = 0; r < model.rowCount(); ++r) s.push_back(model.Status(r));
        return s;
    }

    std::unique_ptr<CKestrixDlg> dlg;
    CUpgradeDlgNew* panel = nullptr;
};

TEST_F(AutoIdentTest, ShowsTheProductFoundAndForgetsItWhenUnplugged) {
    struct Case {
        std::string ident;
        const char* shown;
    };
    // A new-generation answer is asked for first; a "|" suffix is cut before the lookup.
    const Case cases[] = {{"RK110", "RK110 Code Reader"}, {"RK120|1", "RK120 Code Reader"}};
    // Both cases plug into COM3; each tears down its window and links at the end so the next case
    // starts clean.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ident);
        Plug(NewGenSim(c.ident), 3);
        Start();
        ASSERT_TRUE(WaitStatus(QString::fromLatin1(c.shown)));
        EXPECT_EQ(panel->Watch().Get().currentPort, 3);
        EXPECT_EQ(panel->Heading(), QStringLiteral("Auto Identify"));
        EXPECT_TRUE(panel->Banner().contains(QString::fromLatin1(c.shown) + "</b> on COM3"))
            << panel->Banner().toStdString();
        EXPECT_TRUE(panel->Banner().contains(QStringLiteral("download window")));
        // The name sits in the banner's visible upper half, in the main window's picture.
        const QImage banner = dlg->OffscreenImage()->Picture().copy(QRect(504, 50, 270, 26));
        const QImage plain = CSkinProvider::GetInstance().Bitmap(502).copy(QRect(0, 0, 270, 26));
        EXPECT_NE(banner.convertToFormat(QImage::Format_RGB32),
                  plain.convertToFormat(QImage::Format_RGB32));

        // The paths only have to be non-empty text: with a device connected and both fields
        // filled, all four update buttons enable.
        panel->Edit(false)->setText(QStringLiteral("/tmp/x.bin"));
        panel->Edit(true)->setText(QStringLiteral("/tmp/x.AUT"));
        for (int id : {CUpgradeDlgNew::kIdUpdateBin, CUpgradeDlgNew::kIdUpdateAllBin,
                       CUpgradeDlgNew::kIdUpdateAut, CUpgradeDlgNew::kIdUpdateAllAut})
            EXPECT_TRUE(panel->Button(id)->isEnabled()) << id;

        Unplug(3);
        ASSERT_TRUE(WaitStatus(QStringLiteral("No Device Connect")));
        EXPECT_EQ(panel->Watch().Get().currentPort, -1);
        for (int id : {CUpgradeDlgNew::kIdUpdateBin, CUpgradeDlgNew::kIdUpdateAllBin,
                       CUpgradeDlgNew::kIdUpdateAut, CUpgradeDlgNew::kIdUpdateAllAut})
            EXPECT_FALSE(panel->Button(id)->isEnabled()) << id;
        // The window goes first, then the links stop and are cleared, so the next case can plug
        // COM3 again.
        dlg.reset();
        for (auto& l : links_) l->Stop();
        links_.clear();
    }
}

// Update All refuses before any window opens.
TEST_F(AutoIdentTest, UpdateAllRefusesWhatItCannotRun) {
    struct Case {
        const char* what;
        bool newGen;                      // the family the handhelds answer in
        std::vector<std::string> idents;  // one port each
        std::vector<std::string> list;
        const char* message;
    };
    const Case cases[] = {
        {"a name without an image extension",
         false,
         {"RK110"},
         {"a.txt"},
         "File format incorrect!!"},
        {"two products", false, {"RK110", "RK120"}, {"a.bin"}, "Devices are not all the same!"},
        {"a programmer relative",
         true,
         {"PQ370|1"},
         {"a.bin"},
         "This device does not support batch upgrade!"},
        {"an image for another product", false, {"RK110"}, {"a.bin"}, "a.bin is Wrong file!"},
        {"an entry naming another folder",
         false,
         {"RK110"},
         {"../a.bin"},
         "../a.bin is Wrong file!"},
    };
    // Ports are numbered from COM3 up, one per ident, answering in the family the case names.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int com = 3;
        for (const auto& ident : c.idents) {
            if (c.newGen)
                Plug(NewGenSim(ident), com++);
            else
                PlugReader(com++, ident);
        }
        Start();
        // a.bin is always an RK130 image, so with an RK110 plugged and a.bin listed it is refused
        // as the wrong file.
        WriteImage("a.bin", "RK130", 3000, 1);
        WriteList("bin.ini", c.list);
        ASSERT_TRUE(WaitShown(c.idents.size()));
        panel->Edit(false)->setText(QString::fromStdString((dir_ / "a.bin").string()));
        panel->UpdateAll(false);
        ASSERT_TRUE(WaitMessage(QString::fromLatin1(c.message)));
        // A refusal opens no progress window and leaves Update All enabled.
        EXPECT_EQ(panel->ProgressDialog(), nullptr);
        EXPECT_TRUE(panel->Button(CUpgradeDlgNew::kIdUpdateAllBin)->isEnabled());
        // TearDown then SetUp resets the fixture inside one test, so each case starts with no
        // ports and no window.
        TearDown();
        SetUp();
    }
}

TEST_F(AutoIdentTest, UpdateChecksTheDeviceAndTheFileFirst) {
    Start();
    ASSERT_TRUE(WaitFor([&] { return panel->Scans() > 0; }));
    // Nothing plugged yet: the first check is the device, before any file.
    panel->Update(false);
    EXPECT_TRUE(WaitMessage(QStringLiteral("Please insert the device.")));

    Plug(NewGenSim("RK110"), 3);
    ASSERT_TRUE(WaitShown(1));
    // A ".aut" name in the bin field is refused by its extension.
    panel->Edit(false)->setText(QStringLiteral("/tmp/image.aut"));
    panel->Update(false);
    EXPECT_TRUE(WaitMessage(QStringLiteral("File format incorrect!")));
}

// Browse offers both spellings of each extension: Linux names are case-sensitive.
TEST(AutoIdentBrowse, FilterShowsBothSpellingsOfTheExtension) {
    TempDir dir;
    // Two spellings each of .bin and .aut, plus a .txt and a name that only contains ".bin" before
    // another extension; the filter must keep only the first four.
    for (const char* name : {"fw.bin", "FW.BIN", "data.AUT", "data.aut", "notes.txt", "fw.bin.txt"})
        std::ofstream((dir / name).string()) << "x";
    auto shown = [&](bool aut) {
        // The patterns between the filter's brackets, as the file dialog applies them.
        const QString filter = CUpgradeDlgNew::BrowseFilter(aut);
        // Takes the text between the first '(' and the next ')', the space-separated patterns.
        const QString inner = filter.section(QLatin1Char('('), 1).section(QLatin1Char(')'), 0, 0);
        QDir folder(QString::fromStdString(dir.str()));
        folder.setFilter(QDir::Files);
        QStringList names = folder.entryList(inner.split(QLatin1Char(' '), Qt::SkipEmptyParts));
        // A case-sensitive sort puts upper case first, which gives the fixed order both
        // expectations use.
        names.sort(Qt::CaseSensitive);
        return names;
    };
    EXPECT_EQ(shown(false), (QStringList{"FW.BIN", "fw.bin"}));
    EXPECT_EQ(shown(true), (QStringList{"data.AUT", "data.aut"}));
}

// A programmer takes its own page: background 431 without the data-file card, no batch for the
// programmer's relatives, and the tip box for an empty list.
TEST_F(AutoIdentTest, AProgrammerGetsItsOwnPageAndRefusals) {
    // COM10 is plugged before COM4, yet the banner reads "COM4, COM10": ordered by number, where
    // plain text order would put COM10 first.
    Plug(NewGenSim("PQ370|1"), 10);
    Plug(NewGenSim("PQ370|1"), 4);
    Start();
    ASSERT_TRUE(WaitShown(2)) << Describe();
    EXPECT_EQ(panel->GetBackgroundId(), CUpgradeDlgNew::kBackgroundProgrammer);
    EXPECT_TRUE(panel->Edit(false)->isVisible());
    EXPECT_FALSE(panel->Edit(true)->isVisible());
    for (int id : {CUpgradeDlgNew::kIdBrowseAut, CUpgradeDlgNew::kIdUpdateAut,
                   CUpgradeDlgNew::kIdUpdateAllAut})
        EXPECT_FALSE(panel->Button(id)->isVisible()) << id;
    EXPECT_TRUE(panel->Banner().contains(QStringLiteral("2 × PQ370 TPMS Tool")))
        << panel->Banner().toStdString();
    EXPECT_TRUE(panel->Banner().contains(QStringLiteral("COM4, COM10")))
        << panel->Banner().toStdString();
    panel->Edit(false)->setText(QString::fromStdString((dir_ / "fw.bin").string()));
    panel->Update(false);
    // Update on two programmers is refused before any batch window opens.
    ASSERT_TRUE(WaitMessage(QStringLiteral("This device does not support batch upgrades!")));
    EXPECT_EQ(panel->BatchDialog(), nullptr);
    Unplug(4);
    Unplug(10);
    ASSERT_TRUE(WaitStatus(QStringLiteral("No Device Connect")));

    // A second programmer family gets the same programmer background.
    Plug(NewGenSim("KORA002|1"), 5);
    Plug(NewGenSim("KORA002|1"), 6);
    ASSERT_TRUE(WaitShown(2)) << Describe();
    EXPECT_EQ(panel->GetBackgroundId(), CUpgradeDlgNew::kBackgroundProgrammer);
    panel->Edit(false)->setText(QString::fromStdString((dir_ / "fw.bin").string()));
    // With an empty list, Update All shows the "tip" box with OK and Cancel and opens no progress
    // window.
    WriteList("bin.ini", {});
    ASSERT_TRUE(
        WaitFor([&] { return panel->Button(CUpgradeDlgNew::kIdUpdateAllBin)->isEnabled(); }));
    panel->UpdateAll(false);
    QMessageBox* tip = nullptr;
    ASSERT_TRUE(WaitFor([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* b = qobject_cast<QMessageBox*>(w);
                b && b->isVisible() && b->windowTitle() == "tip")
                tip = b;
        return tip != nullptr;
    }));
    EXPECT_EQ(tip->text(), QStringLiteral("No file selected!"));
    EXPECT_EQ(tip->standardButtons(), QMessageBox::Ok | QMessageBox::Cancel);
    EXPECT_EQ(panel->ProgressDialog(), nullptr);
    tip->button(QMessageBox::Cancel)->click();

    // An image with nothing to send is refused before any handheld is asked anything.
    WriteBytes((dir_ / "fw.bin").string(), {});
    panel->Update(false);
    ASSERT_TRUE(WaitMessage(QStringLiteral("Wrong file!"))) << Describe();
    EXPECT_EQ(panel->BatchDialog(), nullptr);
}

// The batch window is 480 x 320 with room for eight rows, lists its ports by number whatever
// order they came in, and closes itself when its last handheld is pulled.
TEST_F(AutoIdentTest, BatchWindowOrdersItsPortsAndClosesWhenTheLastGoes) {
    PlugReader(10);
    PlugReader(11);
    Start();
    ASSERT_TRUE(WaitShown(2)) << Describe();
    EXPECT_TRUE(panel->Banner().contains(QStringLiteral("2 × RK110 Code Reader")));
    EXPECT_TRUE(panel->Banner().contains(QStringLiteral("batch window")));
    panel->Edit(false)->setText(QString::fromStdString(WriteImage("fw.bin", "RK110", 3000, 3)));
    panel->Update(false);
    ASSERT_TRUE(WaitFor([&] { return panel->BatchDialog() && panel->BatchDialog()->isVisible(); }))
        << Describe();
    CBatchUpgradeDlg* batch = panel->BatchDialog();
    EXPECT_EQ(batch->size(), QSize(480, 320));
    QTableView* list = batch->List();
    // The visible list has room for at least eight rows of the default height.
    EXPECT_GE(list->viewport()->height(), 8 * list->verticalHeader()->defaultSectionSize());
    // COM4 arrives after the window opened: the model appends it as row 2 while the view lists it
    // first.
    PlugReader(4);  // arrives last, listed first
    CPortRowModel& rows = batch->Model();
    ASSERT_TRUE(WaitFor([&] { return Statuses(rows) == std::vector<QString>(3, kBatchOk); }))
        << Describe();
    EXPECT_EQ(rows.Cell(2, 0), QStringLiteral("COM4"));
    QStringList shown;
    for (int r = 0; r < list->model()->rowCount(); ++r)
        shown << list->model()->index(r, 0).data().toString();
    EXPECT_EQ(shown, (QStringList{"COM4", "COM10", "COM11"}));

    // Unplugged in mixed order; the window closes itself only when the last handheld has gone.
    for (int com : {10, 4, 11}) Unplug(com);
    ASSERT_TRUE(WaitFor([&] { return panel->BatchDialog() == nullptr; }));
    EXPECT_TRUE(MessageTexts().empty()) << "every row read OK";
    // Either the update button comes back, or the watch no longer has a current port.
    EXPECT_TRUE(WaitFor([&] {
        return panel->Button(CUpgradeDlgNew::kIdUpdateBin)->isEnabled() ||
               panel->Watch().Get().currentPort == -1;
    }));
}

TEST_F(AutoIdentTest, OneDeviceIsUpgradedThroughTheDownloadDialog) {
    auto reader = PlugReader(3);
    Start();
    ASSERT_TRUE(WaitShown(1));
    // One device only, so Update goes through the download dialog, not the batch window.
    ASSERT_FALSE(panel->Watch().Get().several);

    // A file for another product: the dialog refuses it and the page names the file.
    const std::string wrong = WriteImage("other.bin", "RK130", 3000, 5);
    panel->Edit(false)->setText(QString::fromStdString(wrong));
    panel->Update(false);
    // The refusal names the file: its full path followed by " Wrong file!".
    ASSERT_TRUE(WaitMessage(QString::fromStdString(wrong) + QStringLiteral(" Wrong file!")));
    ASSERT_TRUE(WaitFor([&] { return panel->Button(CUpgradeDlgNew::kIdUpdateBin)->isEnabled(); }));
    EXPECT_EQ(panel->BatchDialog(), nullptr);

    const std::string path = WriteImage("fw.bin", "RK110", 5000, 6);
    panel->Edit(false)->setText(QString::fromStdString(path));
    panel->Update(false);
    // The button is disabled at once, before the download dialog appears.
    EXPECT_FALSE(panel->Button(CUpgradeDlgNew::kIdUpdateBin)->isEnabled());
    ASSERT_TRUE(WaitFor([] { return CDlgDownloadUniteDev::Current() != nullptr; }));
    CDlgDownloadUniteDev* download = CDlgDownloadUniteDev::Current();
    // The caption turns to "ok" when the download has finished.
    ASSERT_TRUE(WaitFor([&] { return download->ButtonCaption() == QLatin1String("ok"); }));
    EXPECT_EQ(download->StatusText(), QStringLiteral("Update done!"));
    // The handheld's flash must hold exactly the image body written by WriteImage.
    EXPECT_EQ(reader->Flash(), Body(5000, 6));
    // Clicking the action button closes the dialog, after which Current() returns null.
    download->ActionButton()->click();
    ASSERT_TRUE(WaitFor([] { return CDlgDownloadUniteDev::Current() == nullptr; }));
    EXPECT_TRUE(WaitFor([&] { return panel->Button(CUpgradeDlgNew::kIdUpdateBin)->isEnabled(); }));
}

TEST_F(AutoIdentTest, BatchWindowUpgradesArrivalsAndTellsWhereAPulledDeviceStopped) {
    PlugReader(3);
    PlugReader(4);
    auto held = PlugGated(5);
    Start();
    ASSERT_TRUE(WaitShown(3));
    ASSERT_TRUE(panel->Watch().Get().several);
    // An ".AUT" image: a held erase never times out.
    const std::string path = WriteImage("fw.AUT", "RK110", 5000, 2);
    panel->Edit(true)->setText(QString::fromStdString(path));
    panel->Update(true);
    ASSERT_TRUE(WaitFor([&] { return panel->BatchDialog() && panel->BatchDialog()->isVisible(); }))
        << Describe();
    CBatchUpgradeDlg* batch = panel->BatchDialog();
    EXPECT_EQ(batch->windowTitle(), QStringLiteral("Batch Upgrade"));
    EXPECT_EQ(batch->List()->objectName(), QStringLiteral("1039"));
    EXPECT_EQ(batch->CloseButton()->text(), QStringLiteral("Close"));
    CPortRowModel& rows = batch->Model();
    EXPECT_EQ(rows.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(),
              QStringLiteral("Port No"));
    EXPECT_EQ(rows.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(),
              QStringLiteral("Status"));

    // The gated handheld on COM5 has reached its erase and is being held there.
    ASSERT_TRUE(held->WaitArrived());
    ASSERT_TRUE(WaitFor([&] {
        return rows.rowCount() == 3 && rows.Status(rows.FindRow("COM3")) == kBatchOk &&
               rows.Status(rows.FindRow("COM4")) == kBatchOk &&
               rows.Status(rows.FindRow("COM5")) == QLatin1String("Erase flash....");
    }));
    // The verdict role is 1 for a row that finished OK; the multi-port test sees -1 for a failed
    // row.
    EXPECT_EQ(rows.data(rows.index(rows.FindRow("COM3"), 1), CPortRowModel::kVerdictRole), 1);

    // A fourth handheld plugged in during the run gets its row and is flashed.
    auto late = PlugReader(6);
    ASSERT_TRUE(WaitFor([&] {
        const int r = rows.FindRow("COM6");
        return r >= 0 && rows.Status(r) == kBatchOk;
    }));
    // The late handheld's flash holds the same body as the others.
    EXPECT_EQ(late->Flash(), Body(5000, 2));

    // Pulled mid-erase: its row goes and a box tells where it stopped.
    Unplug(5);
    // The box shows the status the row had when its handheld was pulled.
    ASSERT_TRUE(WaitMessage(QStringLiteral("Erase flash....")));
    ASSERT_TRUE(WaitFor([&] { return rows.FindRow("COM5") < 0; }));
    // The gate is opened only after COM5's row is gone.
    held->Open(/*mute=*/true);
    // Three rows remain, COM3, COM4 and COM6, all OK.
    EXPECT_EQ(Statuses(rows), (std::vector<QString>{kBatchOk, kBatchOk, kBatchOk}));

    QTest::mouseClick(batch->CloseButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return panel->BatchDialog() == nullptr; }));
    EXPECT_TRUE(panel->Button(CUpgradeDlgNew::kIdUpdateAut)->isEnabled());
}

TEST_F(AutoIdentTest, MultiPortWindowRunsEveryImageAndTriesAgainOnlyWhatFailed) {
    PlugReader(3);
    PlugReader(4);
    auto firstGen = [](const std::string& name) {
        return std::make_shared<sim::FirstGenDevice>(sim::FirstGenDevice::Options{name, 0});
    };
    // Answers as an RK110 while the panel identifies it; after Use(1) it answers as RK199, so its
    // name check fails during the upgrade.
    auto odd = std::make_shared<SwitchableDevice>(firstGen("RK110"), firstGen("RK199"));
    Plug(odd, 5);
    Start();
    WriteImage("a.bin", "RK110", 3000, 3);
    WriteImage("b.bin", "RK110", 2500, 4);
    // An image listed again gets no second row: it is written once per handheld.
    WriteList("bin.ini", {"a.bin", "b.bin", "a.bin"});
    ASSERT_TRUE(WaitShown(3));
    odd->Use(1);  // from now on its name check fails

    panel->Edit(false)->setText(QString::fromStdString((dir_ / "a.bin").string()));
    panel->UpdateAll(false);
    ASSERT_TRUE(WaitFor([&] {
        return panel->ProgressDialog() && panel->ProgressDialog()->isVisible();
    })) << Describe();
    CDlgUpdateDevProgress* progress = panel->ProgressDialog();
    EXPECT_EQ(progress->windowTitle(), QStringLiteral("Multiple Download"));
    EXPECT_EQ(progress->List()->objectName(), QStringLiteral("1043"));
    CPortRowModel& rows = progress->Model();
    ASSERT_TRUE(WaitFor([&] { return rows.rowCount() == 6; }));
    // Image by image, then port by port, all "Ready".
    const char* order[][2] = {{"COM3", "a.bin"}, {"COM4", "a.bin"}, {"COM5", "a.bin"},
                              {"COM3", "b.bin"}, {"COM4", "b.bin"}, {"COM5", "b.bin"}};
    for (int r = 0; r < 6; ++r) {
        EXPECT_EQ(rows.Cell(r, 0), QLatin1String(order[r][0]));
        EXPECT_EQ(rows.Cell(r, 1), QLatin1String(order[r][1]));
        EXPECT_EQ(rows.Status(r), QLatin1String("Ready"));
    }
    EXPECT_EQ(progress->StartButton()->text(), QStringLiteral("Start"));

    QTest::mouseClick(progress->StartButton(), Qt::LeftButton);
    // After the first run the start button reads "Try Again" and is enabled again.
    ASSERT_TRUE(WaitFor([&] {
        return progress->StartButton()->text() == QLatin1String("Try Again") &&
               progress->StartButton()->isEnabled();
    }));
    // Both rows of COM5, 2 and 5, fail; every other row is OK.
    EXPECT_EQ(Statuses(rows),
              (std::vector<QString>{kMultiOk, kMultiOk, kMultiNg, kMultiOk, kMultiOk, kMultiNg}));
    EXPECT_EQ(rows.data(rows.index(2, 2), CPortRowModel::kVerdictRole), -1);

    // "Try Again" reruns only the failed rows: the others keep their verdict untouched.
    odd->Use(0);
    // Every status each row shows during the rerun; rows that were OK must only ever show OK,
    // while failed rows show more than one status.
    std::vector<std::vector<QString>> shown(6);  // every status each row showed meanwhile
    QObject::connect(&rows, &QAbstractItemModel::dataChanged, &rows,
                     [&](const QModelIndex& a, const QModelIndex& b) {
                         for (int r = a.row(); r <= b.row(); ++r)
                             shown[static_cast<size_t>(r)].push_back(rows.Status(r));
                     });
    QTest::mouseClick(progress->StartButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] {
        return progress->StartButton()->text() == QLatin1String("Start") &&
               progress->StartButton()->isEnabled();
    }));
    EXPECT_EQ(Statuses(rows), std::vector<QString>(6, kMultiOk));
    for (int r : {0, 1, 3, 4})
        for (const QString& status : shown[static_cast<size_t>(r)])
            EXPECT_EQ(status, kMultiOk) << r;
    for (int r : {2, 5})
        EXPECT_GT(shown[static_cast<size_t>(r)].size(), 1u) << "row " << r << " ran again";

    // With every row done, Start announces that all items are installed instead of running again.
    QTest::mouseClick(progress->StartButton(), Qt::LeftButton);
    EXPECT_TRUE(WaitMessage(QStringLiteral("All items have been installed.")));
    // Closing the window clears the panel's progress dialog.
    progress->close();
    ASSERT_TRUE(WaitFor([&] { return panel->ProgressDialog() == nullptr; }));
}

}  // namespace
}  // namespace kestrix::test
