/*
 * Drives the main window offscreen through synthetic mouse events and direct command calls, then
 * checks which panel is visible, which product is picked, how the left column is laid out and what
 * lands on the offscreen picture. The fixture builds a fresh window for each test, starts it up
 * from the catalogue beside the test program, shows it and drains the event queue before any
 * check. Helpers turn window-local points into press and release pairs and read the column back as
 * command ids in display order, so a whole layout is compared at once. A separate test runs
 * start-up against a missing catalogue and reloads the catalogue afterwards for the tests that
 * follow.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>

#include "GuiTestSupport.h"
#include "TempDir.h"
#include "core/packages/ConfigHelper.h"
#include "core/packages/ProductTable.h"
#include "gui/controls/PanelBase.h"
#include "gui/controls/SafeDC.h"
#include "gui/controls/SkinButtonEx.h"
#include "gui/shell/KestrixApp.h"
#include "gui/shell/KestrixDlg.h"
#include "gui/skin/SkinProvider.h"

namespace kestrix {
namespace {

using Layout = std::vector<int>;
// Column layouts as command ids from top to bottom: opening a group inserts its members after its
// header, ten ids after 129 in kCodeReaders and four after 150 in kTyreTools, while the trailing
// 140, 125, 141, 126 stay the same in all three.
const Layout kCollapsed = {129, 150, 140, 125, 141, 126};
const Layout kCodeReaders = {129, 100, 103, 105, 104, 107, 108, 161,
                             162, 163, 160, 150, 140, 125, 141, 126};
const Layout kTyreTools = {129, 150, 152, 151, 158, 159, 140, 125, 141, 126};

// gtest builds a new fixture object for each test, so the window and its selection never carry
// over from one test to the next.
class MainWindowTest : public ::testing::Test {
  protected:
    // StartUp fails when device.xml is not beside the test program, and the assert ends the test
    // there; processEvents lets the show and first paint finish before geometry or the picture is
    // read.
    void SetUp() override {
        ASSERT_TRUE(dlg.StartUp()) << "device.xml beside the test program";
        dlg.show();
        QApplication::processEvents();
    }

    // sendEvent delivers the event synchronously to the dialog, so its effect is visible on the
    // next line; the global point is the window's top-left plus the local point, which the drag
    // test relies on.
    void Send(QEvent::Type type, QPoint local, Qt::MouseButton button, Qt::MouseButtons buttons) {
        const QPointF global = QPointF(dlg.geometry().topLeft() + local);
        QMouseEvent event(type, QPointF(local), global, button, buttons, Qt::NoModifier);
        QApplication::sendEvent(&dlg, &event);
    }
    void Press(QPoint p) { Send(QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton); }
    // A release reports no buttons still held, as after a real release.
    void Release(QPoint p) { Send(QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton); }
    // Press and release at one point; releasing on another item is a separate case, covered by the
    // navigation step that presses 159 and releases on 152.
    void Click(QPoint p) {
        Press(p);
        Release(p);
    }
    // Walks the column from index 0 to GetCount() - 1, so the vector's order is the on-screen
    // order.
    Layout ColumnIds() {
        Layout ids;
        for (int i = 0; i < dlg.Column().GetCount(); ++i) {
            ids.push_back(dlg.Column().GetItem(i).commandId);
        }
        return ids;
    }
    // The centre of the column item with a command id.
    QPoint ItemCentre(int commandId) { return test::ColumnItemCentre(dlg, commandId); }

    CKestrixDlg dlg;
};

// Product index -1 means nothing is picked yet although the product code already reads
// "AutoIdent"; every panel but the generic one must be hidden.
TEST_F(MainWindowTest, StartsOnTheGenericPanelWithTheCollapsedColumn) {
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Dravon2"));
    EXPECT_EQ(dlg.size(), QSize(800, 600));
    EXPECT_EQ(dlg.GetPanelIndex(), CKestrixDlg::kGeneric);
    EXPECT_EQ(dlg.GetProductIndex(), -1);
    EXPECT_EQ(dlg.GetProductCode(), QStringLiteral("AutoIdent"));
    EXPECT_EQ(ColumnIds(), kCollapsed);
    for (int i = 0; i < CKestrixDlg::kPanelCount; ++i) {
        EXPECT_EQ(dlg.GetPanel(i)->isVisible(), i == CKestrixDlg::kGeneric) << "panel " << i;
    }
    EXPECT_EQ(dlg.GetPanel(CKestrixDlg::kGeneric)->geometry(), QRect(157, 76, 617, 486));
    EXPECT_EQ(dlg.GetPanel(CKestrixDlg::kGeneric)->IsActive(), true);
    EXPECT_TRUE(dlg.CloseButton()->isVisible());
    EXPECT_EQ(dlg.CloseButton()->geometry(), QRect(777, 2, 19, 20));
    EXPECT_EQ(dlg.MinimiseButton()->geometry(), QRect(758, 2, 19, 20));
    // The column items are on the picture.
    EXPECT_EQ(dlg.OffscreenImage()->Picture().copy(0, 75, 155, 25),
              CSkinProvider::GetInstance().Bitmap(306));
}

// The catalogue version is drawn left-aligned in its rectangle (300, 39, 392, 51).
TEST_F(MainWindowTest, CatalogueVersionIsLeftAligned) {
    // The rectangle (300, 39, 392, 51) turned into a 92 x 12 copy: width 392 - 300, height 51 -
    // 39.
    const QImage chip = dlg.OffscreenImage()->Picture().copy(300, 39, 92, 12);
    // first and last are the leftmost and rightmost columns holding a dark pixel; the inner loop
    // breaks at the first dark pixel in a column, since one is enough to mark it.
    int first = -1, last = -1;
    for (int x = 0; x < chip.width(); ++x) {
        for (int y = 0; y < chip.height(); ++y) {
            if (qGray(chip.pixel(x, y)) < 100) {
                if (first < 0) first = x;
                last = x;
                break;
            }
        }
    }
    ASSERT_GE(first, 0) << "the version text is drawn";
    // Together these rule out centred or right-aligned text: in the 92-pixel chip, ink must start
    // within columns 0 to 3 and end before column 72.
    EXPECT_LE(first, 3);
    EXPECT_LT(last, chip.width() - 20) << "a short text ends well before the right edge";
}

// Steps run in order and each depends on the state the previous one left: "tyre header reopens
// PQ310" holds only because an earlier step picked product 8, and "trouble codes keep the product"
// shows a page switch leaves product 8 selected.
TEST_F(MainWindowTest, NavigationByColumnClicks) {
    struct Step {
        const char* what;
        int press;    // command id of the item pressed
        int release;  // command id of the item released on
        int panel;
        int product;
        const char* code;
        const Layout* layout;
    };
    const Step steps[] = {
        {"code-reader header, nothing picked yet", 129, 129, CKestrixDlg::kRk110, 1, "RK110",
         &kCodeReaders},
        {"RK135 in the group", 107, 107, CKestrixDlg::kRk120, 9, "RK135", &kCodeReaders},
        {"RK160 in the group", 160, 160, CKestrixDlg::kRk110, 14, "RK160", &kCodeReaders},
        {"tyre header, no tyre product yet", 150, 150, CKestrixDlg::kRk110, 11, "PQ380",
         &kTyreTools},
        {"PQ380 again does nothing", 158, 158, CKestrixDlg::kRk110, 11, "PQ380", &kTyreTools},
        {"press on one item, release on another", 159, 152, CKestrixDlg::kRk110, 11, "PQ380",
         &kTyreTools},
        {"KORA", 159, 159, CKestrixDlg::kPq310, 12, "KORA", &kTyreTools},
        {"PQ310 after KORA", 152, 152, CKestrixDlg::kPq310, 8, "PQ310", &kTyreTools},
        {"trouble codes keep the product", 140, 140, CKestrixDlg::kDtc, 8, "DTCLookup",
         &kCollapsed},
        {"tyre header reopens PQ310", 150, 150, CKestrixDlg::kPq310, 8, "PQ310", &kTyreTools},
        {"code-reader header after a tyre tool", 129, 129, CKestrixDlg::kRk110, 1, "RK110",
         &kCodeReaders},
        {"manuals", 125, 125, CKestrixDlg::kManual, 1, "MANUAL", &kCollapsed},
        {"manuals again", 125, 125, CKestrixDlg::kManual, 1, "MANUAL", &kCollapsed},
        {"history", 141, 141, CKestrixDlg::kHistory, 1, "HISTORY", &kCollapsed},
        {"auto identify", 126, 126, CKestrixDlg::kGeneric, 1, "AutoIdent", &kCollapsed},
        {"code-reader header re-selects RK110", 129, 129, CKestrixDlg::kRk110, 1, "RK110",
         &kCodeReaders},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const QPoint pressAt = ItemCentre(s.press);
        const QPoint releaseAt = ItemCentre(s.release);
        Press(pressAt);
        Release(releaseAt);
        EXPECT_EQ(dlg.GetPanelIndex(), s.panel);
        EXPECT_EQ(dlg.GetProductIndex(), s.product);
        EXPECT_EQ(dlg.GetProductCode(), QString::fromLatin1(s.code));
        EXPECT_EQ(ColumnIds(), *s.layout);
        // The manual panel becomes visible through its timer, so right after the click its
        // visibility is not settled and the check is skipped for it.
        if (s.panel != CKestrixDlg::kManual) {
            for (int i = 0; i < CKestrixDlg::kPanelCount; ++i) {
                EXPECT_EQ(dlg.GetPanel(i)->isVisible(), i == s.panel) << "panel " << i;
            }
        }
    }
    // After the run each panel keeps the product kind it last showed: 8 for the PQ310 panel, 1 for
    // the RK110 panel.
    EXPECT_EQ(dlg.GetPanel(CKestrixDlg::kPq310)->GetProductKind(), 8);
    EXPECT_EQ(dlg.GetPanel(CKestrixDlg::kRk110)->GetProductKind(), 1);
}

// Each product the core offers has one row here, and picking it shows its page: its panel,
// its name, the page code and its picture under the column.
TEST_F(MainWindowTest, EveryProductPicksItsPanelPageAndPicture) {
    // Equal counts plus a row found for every product's devType means rows and products match one
    // to one.
    EXPECT_EQ(CKestrixDlg::ProductRows().size(), Products().size());
    CSkinProvider& skin = CSkinProvider::GetInstance();
    for (const Product& product : Products()) {
        const QString code =
            QString::fromLatin1(product.code.data(), static_cast<qsizetype>(product.code.size()));
        SCOPED_TRACE(code.toStdString());
        const CKestrixDlg::ProductRow* row = CKestrixDlg::RowByDevType(product.devType);
        ASSERT_NE(row, nullptr);
        // The three lookups, by device type, command id and page, must reach the same row object.
        EXPECT_EQ(CKestrixDlg::RowByCommand(row->commandId), row);
        EXPECT_EQ(CKestrixDlg::RowByPage(row->page), row);
        for (int image : {row->normal, row->pressed, row->hover}) {
            EXPECT_FALSE(skin.Bitmap(image).isNull()) << image;
        }
        // OnCommand is called directly, so each row is reached without first opening its group in
        // the column.
        dlg.OnCommand(row->commandId);
        EXPECT_EQ(dlg.GetProductIndex(), product.devType);
        EXPECT_EQ(dlg.GetProductCode(), code);
        EXPECT_EQ(dlg.GetPanelIndex(), row->panel);
        EXPECT_TRUE(dlg.GetPanel(row->panel)->isVisible());
        EXPECT_EQ(dlg.GetLastPage(), row->page);
        const QImage picture = skin.Bitmap(row->picture);
        ASSERT_FALSE(picture.isNull());
        // The region 113 x 155 at (21, 422) under the column holds the product picture;
        // ProductPageDrawsItsPicture reads the same region.
        EXPECT_EQ(dlg.OffscreenImage()->Picture().copy(21, 422, 113, 155), picture);
    }
}

// The first click on 129 picks RK110 without starting the show timer; a second click on the
// already selected header starts kTimerShow, which looks for the device once and stops itself.
TEST_F(MainWindowTest, SameProductAgainOnlyRechecksTheDevice) {
    Click(ItemCentre(129));
    CPanelBase* rk110 = dlg.GetPanel(CKestrixDlg::kRk110);
    EXPECT_FALSE(rk110->IsPanelTimerActive(CPanelBase::kTimerShow));
    Click(ItemCentre(129));
    EXPECT_TRUE(rk110->IsPanelTimerActive(CPanelBase::kTimerShow));
    // The panel looks for its device once and stops the timer.
    EXPECT_TRUE(QTest::qWaitFor(
        [rk110] { return !rk110->IsPanelTimerActive(CPanelBase::kTimerShow); }, 5000));

    // The selected tyre product clicked again: no recheck either.
    Click(ItemCentre(150));
    // Clicking 150 opens the tyre group with PQ380 (product 11) already selected, so clicking 158,
    // PQ380 itself, is a repeat and must not start the RK110 panel's timer.
    Click(ItemCentre(158));
    EXPECT_FALSE(rk110->IsPanelTimerActive(CPanelBase::kTimerShow));
}

// The manual panel is shown only when its timer fires, hence the wait; its Area matches the
// dialog's panel area while its geometry is window-local.
TEST_F(MainWindowTest, ManualPageShowsThroughItsTimer) {
    Click(ItemCentre(125));
    CPanelBase* manual = dlg.GetPanel(CKestrixDlg::kManual);
    EXPECT_EQ(manual->Area(), dlg.GetPanelArea());
    EXPECT_TRUE(QTest::qWaitFor([manual] { return manual->isVisible(); }, 5000));
    EXPECT_EQ(manual->geometry(), QRect(157, 76, 617, 486));
}

// (400, 30) lies off every column item, and a press there starts a drag.
TEST_F(MainWindowTest, DragMovesWindowAndPanelTogether) {
    const QPoint start = dlg.geometry().topLeft();
    const QRect areaBefore = dlg.GetPanelArea();
    Press(QPoint(400, 30));
    EXPECT_TRUE(dlg.IsDragging());
    // Move the pointer by (40, 25) in screen coordinates.
    const QPointF global = QPointF(start + QPoint(440, 55));
    QMouseEvent move(QEvent::MouseMove, QPointF(440, 55), global, Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(&dlg, &move);
    EXPECT_EQ(dlg.pos(), start + QPoint(40, 25));
    // The panel area moves with the window while the panel's geometry inside the window stays
    // (157, 76, 617, 486).
    EXPECT_EQ(dlg.GetPanelArea(), areaBefore.translated(40, 25));
    CPanelBase* generic = dlg.GetPanel(CKestrixDlg::kGeneric);
    EXPECT_EQ(generic->Area(), areaBefore.translated(40, 25));
    EXPECT_EQ(generic->geometry(), QRect(157, 76, 617, 486));
    Release(QPoint(400, 30));
    EXPECT_FALSE(dlg.IsDragging());

    // After a switch the new panel lies at the moved area.
    Click(ItemCentre(140));
    // A panel first shown after the drag still gets the moved area, so the dialog keeps the area
    // and hands it to each panel on a switch.
    EXPECT_EQ(dlg.GetPanel(CKestrixDlg::kDtc)->Area(), areaBefore.translated(40, 25));
    EXPECT_EQ(dlg.GetPanel(CKestrixDlg::kDtc)->geometry(), QRect(157, 76, 617, 486));
}

// Paint the column background red, call RedrawPage, then read one pixel: red means nothing was
// drawn, the background colour means the page was redrawn.
TEST_F(MainWindowTest, ShowPageModes) {
    CSafeDC* dc = dlg.OffscreenImage();
    const QRect column(0, 400, 20, 20);  // column background, below every item
    auto columnPixel = [dc] { return dc->Picture().pixel(5, 405); };
    // The bitmap's top sits at y = 75 in the window, so window row 405 is bitmap row 330.
    const QRgb background = CSkinProvider::GetInstance().Bitmap(453).pixel(5, 405 - 75);
    // 126 is the auto identify item, the page shown at start-up.
    ASSERT_EQ(dlg.GetLastPage(), 126);

    dc->FillRect(column, Qt::red);
    dlg.RedrawPage(126, 1);
    // Mode 1 for the page already shown draws nothing; mode 2 draws nothing and clears the last
    // page to 0, after which mode 1 for 126 draws again and records it.
    EXPECT_EQ(columnPixel(), qRgb(255, 0, 0)) << "hover notice for the page last shown";
    dlg.RedrawPage(126, 2);
    EXPECT_EQ(columnPixel(), qRgb(255, 0, 0)) << "leave notice draws nothing";
    EXPECT_EQ(dlg.GetLastPage(), 0);
    dlg.RedrawPage(126, 1);
    EXPECT_EQ(columnPixel(), background) << "after a leave the next notice draws again";
    EXPECT_EQ(dlg.GetLastPage(), 126);

    dc->FillRect(column, Qt::red);
    dlg.RedrawPage(999, 0);
    EXPECT_EQ(columnPixel(), qRgb(255, 0, 0)) << "unknown page draws nothing";
}

TEST_F(MainWindowTest, ProductPageDrawsItsPicture) {
    Click(ItemCentre(150));  // PQ380
    EXPECT_EQ(dlg.OffscreenImage()->Picture().copy(21, 422, 113, 155),
              CSkinProvider::GetInstance().Bitmap(340));
    Click(ItemCentre(159));  // KORA
    EXPECT_EQ(dlg.OffscreenImage()->Picture().copy(21, 422, 113, 155),
              CSkinProvider::GetInstance().Bitmap(461));
}

// Hover, leave and press are checked on the same 25-pixel row against the normal, hover and
// pressed bitmaps the test compares.
TEST_F(MainWindowTest, HoverAndPressUseTheirImages) {
    auto& skin = CSkinProvider::GetInstance();
    const QPoint over = ItemCentre(140);
    QMouseEvent move(QEvent::MouseMove, QPointF(over), QPointF(dlg.geometry().topLeft() + over),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&dlg, &move);
    // Rows start at y = 75 and are 25 pixels tall, so index 2, the third item of the collapsed
    // layout (140), covers y 125 to 150.
    EXPECT_EQ(dlg.OffscreenImage()->Picture().copy(0, 125, 155, 25), skin.Bitmap(312));
    EXPECT_EQ(dlg.Column().GetHoverIndex(), 2);
    // Off every item: the hovered one returns to normal, the index stays.
    QMouseEvent away(QEvent::MouseMove, QPointF(400, 30),
                     QPointF(dlg.geometry().topLeft() + QPoint(400, 30)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&dlg, &away);
    EXPECT_EQ(dlg.OffscreenImage()->Picture().copy(0, 125, 155, 25), skin.Bitmap(311));
    EXPECT_EQ(dlg.Column().GetHoverIndex(), 2);
    Press(over);
    EXPECT_EQ(dlg.OffscreenImage()->Picture().copy(0, 125, 155, 25), skin.Bitmap(313));
}

// Each key is clicked in turn and events drained once; the window must still be visible
// afterwards.
TEST_F(MainWindowTest, KeysNeverCloseTheWindow) {
    for (int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
        QTest::keyClick(&dlg, static_cast<Qt::Key>(key));
    }
    QApplication::processEvents();
    EXPECT_TRUE(dlg.isVisible());
}

// Closing through kCmdClose emits Closed, hides the window and drops the offscreen image and
// panels, so both getters return null afterwards.
TEST_F(MainWindowTest, CloseButtonClosesTheWindow) {
    bool closed = false;
    QObject::connect(&dlg, &CKestrixDlg::Closed, [&closed] { closed = true; });
    dlg.OnCommand(CKestrixDlg::kCmdClose);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.OffscreenImage(), nullptr);
    EXPECT_EQ(dlg.GetPanel(CKestrixDlg::kGeneric), nullptr);
}

// Without a readable catalogue nothing is built: the user is told which file is missing and
// where it belongs, and the program ends with its own exit status.
TEST(StartUpTest, WithoutACatalogueSaysWhichFileAndEndsWithItsStatus) {
    // A fresh empty folder, so device.xml inside it does not exist.
    test::TempDir dir;
    const std::string missing = (dir / "device.xml").string();
    QString text;
    // RunMainWindow blocks in a modal message box; this timer fires every 20 ms inside that modal
    // loop, reads the box's text and presses OK so the run can return.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            text = box->text();
            box->button(QMessageBox::Ok)->click();
        }
    });
    answer.start(20);
    const int status = CKestrixApp::RunMainWindow(missing);
    answer.stop();
    // The other tests of this program read the catalogue beside it.
    CConfigHelper& catalogue = CConfigHelper::GetInstance();
    // The run above was given the missing file, so the catalogue is loaded again from the path the
    // helper reports.
    ASSERT_TRUE(catalogue.LoadConfig(catalogue.GetConfigPath()));
    EXPECT_EQ(status, CKestrixApp::kExitNoCatalogue);
    // The message must name both the missing file and its folder.
    EXPECT_TRUE(text.contains(QString::fromStdString(missing))) << text.toStdString();
    EXPECT_TRUE(text.contains(QString::fromStdString(dir.str()))) << text.toStdString();
}

}  // namespace
}  // namespace kestrix
