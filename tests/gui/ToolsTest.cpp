/*
 * Tests the trouble-code lookup dialog and the manual browser dialog. QuietDtcLookup counts open
 * failures instead of reporting them, so a missing table can be checked without user interaction.
 * DtcLookupTest writes a sample table into a temporary folder, loads it and shows the dialog at
 * 617 × 486, so list geometry, column widths, scrolling and selection are real. The manual tests
 * watch the delayed single folder scan, then replace the m_open hook so double-clicks record the
 * path or fail on demand instead of starting a program.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "TempDir.h"
#include "gui/tools/DlgDtcLookup.h"
#include "gui/tools/DlgManual.h"

namespace kestrix {
namespace {

// Binary mode writes the text byte for byte, so the CR LF line and non-UTF-8 bytes reach the file
// unchanged.
void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

class QuietDtcLookup : public CDlgDtcLookup {
  public:
    using CDlgDtcLookup::CDlgDtcLookup;
    int failures = 0;

  protected:
    // Counts each report, so the missing-table test can check it happens exactly once.
    void ReportOpenFailure() override { ++failures; }
};

// A table: a few named rows, a duplicate, short lines, then filler rows so that the list is
// several pages long, and one code near the end.
std::string SampleTable() {
    // Rows follow file order, and the empty line also counts as a row. That puts P0100 to C0035 at
    // rows 0 to 6, filler P1000 to P1199 at rows 7 to 206, U0100 at 207 and U0101 at 208.
    std::string t;
    t += "P0100 Mass air flow circuit\r\n";
    t += "P0101 Mass air flow range\n";
    t += "P0300 Random misfire (first)\n";
    t += "P0300 Random misfire (second)\n";
    t += "B1234\n";  // code alone
    t += "\n";       // empty line
    t += "C0035 Left front wheel speed sensor\n";
    for (int i = 0; i < 200; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "P%04d Filler %d\n", 1000 + i, i);
        t += line;
    }
    t += "U0100 Lost communication with ECM\n";
    t += "U0101 Lost communication with TCM\n";
    return t;
}

class DtcLookupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WriteFile(dir / "OBDII.txt", SampleTable());
        page = std::make_unique<QuietDtcLookup>(
            nullptr, QString::fromStdString((dir / "OBDII.txt").string()));
        ASSERT_TRUE(page->LoadTable());
        // This size gives the list the geometry 16, 40, 600, 440 checked below.
        page->resize(617, 486);
        page->show();
        QApplication::processEvents();
    }
    // Clears the field first, so each search starts from the typed text alone.
    void Type(const QString& text) {
        page->SearchField()->clear();
        QTest::keyClicks(page->SearchField(), text);
        QApplication::processEvents();
    }
    int SelectedRow() {
        const auto rows = page->List()->selectionModel()->selectedRows();
        // Returns -1 both when nothing is selected and when more than one row is.
        return rows.size() == 1 ? rows.front().row() : -1;
    }
    QString Cell(int row, int column) {
        return page->List()->model()->index(row, column).data().toString();
    }

    test::TempDir dir;
    std::unique_ptr<QuietDtcLookup> page;
};

TEST_F(DtcLookupTest, RowsKeepFileOrderAndLineShapes) {
    EXPECT_EQ(page->failures, 0);
    // 209 rows, so the last index is 208.
    EXPECT_EQ(page->GetLastRow(), 208);
    EXPECT_EQ(Cell(0, 0), QStringLiteral("P0100"));
    EXPECT_EQ(Cell(0, 1), QStringLiteral("Mass air flow circuit")) << "CR LF ends a line";
    EXPECT_EQ(Cell(4, 0), QStringLiteral("B1234"));
    EXPECT_EQ(Cell(4, 1), QString());
    EXPECT_EQ(Cell(5, 0), QString());
    EXPECT_EQ(page->List()->columnWidth(0), 56);
    // Both scroll bars are always there (the Part's list); a short table's descriptions
    // take the list's width less 80 pixels.
    EXPECT_EQ(page->List()->columnWidth(1), 520);
    EXPECT_TRUE(page->List()->horizontalScrollBar()->isVisible());
    EXPECT_TRUE(page->List()->verticalScrollBar()->isVisible());
    EXPECT_EQ(page->List()->geometry(), QRect(16, 40, 600, 440));
    EXPECT_FALSE(page->List()->horizontalHeader()->isVisible());
    // Typing goes to the search field from the start.
    EXPECT_EQ(page->focusWidget(), page->SearchField());
}

// A description longer than the list is shown whole, never cut: the list scrolls sideways
// to its end.
TEST(DtcLookup, LongDescriptionsAreShownWhole) {
    test::TempDir dir;
    const QString longText = QStringLiteral(
        "Intake air temperature sensor 2 circuit intermittent or erratic, bank 1, "
        "downstream of the charge air cooler, check the harness and connector");
    WriteFile(dir / "OBDII.txt",
              "P0100 Mass air flow circuit\nP0099 " + longText.toStdString() + "\n");
    QuietDtcLookup page(nullptr, QString::fromStdString((dir / "OBDII.txt").string()));
    ASSERT_TRUE(page.LoadTable());
    page.resize(617, 486);
    page.show();
    QApplication::processEvents();
    QTableView* list = page.List();
    EXPECT_EQ(list->model()->index(1, 1).data().toString(), longText);
    EXPECT_EQ(list->textElideMode(), Qt::ElideNone);
    EXPECT_GE(list->columnWidth(1), list->fontMetrics().horizontalAdvance(longText));
    QScrollBar* sideways = list->horizontalScrollBar();
    EXPECT_TRUE(sideways->isVisible());
    ASSERT_GT(sideways->maximum(), 0);
    sideways->setValue(sideways->maximum());
    const QRect cell = list->visualRect(list->model()->index(1, 1));
    EXPECT_LE(cell.right(), list->viewport()->width() + 1) << "the end of the text is reached";
}

TEST_F(DtcLookupTest, SearchSelectsFirstMatchAtTheTop) {
    struct Case {
        const char* typed;
        const char* field;
        int row;
        bool atTop;
    };
    // P1050 is filler number 50, at row 7 + 50 = 57. U0101 is the last row, and a list cannot
    // scroll past its end, so that row shows but not at the top. "p0101x" shows the field holds at
    // most five characters.
    const Case cases[] = {
        {"p01", "P01", 0, true},  // lower case shown upper, first match
        {"P0101", "P0101", 1, true},
        {"P0300", "P0300", 2, true},  // the duplicate nearer the top
        {"c", "C", 6, true},
        {"p0101x", "P0101", 1, true},    // a sixth character is refused
        {"P1050", "P1050", 57, true},    // middle of the table
        {"U0101", "U0101", 208, false},  // near the end: visible, not at the top
        {"", "", 0, true},               // empty text: the first row
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        Type(QString::fromLatin1(c.typed));
        EXPECT_EQ(page->SearchField()->text(), QString::fromLatin1(c.field));
        EXPECT_EQ(page->GetFoundRow(), c.row);
        EXPECT_EQ(SelectedRow(), c.row);
        const QRect rowRect = page->List()->visualRect(page->List()->model()->index(c.row, 0));
        EXPECT_TRUE(page->List()->viewport()->rect().intersects(rowRect)) << "found row visible";
        if (c.atTop) {
            // A match scrolls the list so the found row becomes the first visible row.
            EXPECT_EQ(page->TopRow(), c.row);
        } else {
            EXPECT_LT(page->TopRow(), c.row);
        }
    }
}

TEST_F(DtcLookupTest, NoMatchSelectsNothingAndKeysDoNotClose) {
    Type(QStringLiteral("X9"));
    EXPECT_EQ(page->GetFoundRow(), -1);
    EXPECT_EQ(SelectedRow(), -1);
    EXPECT_TRUE(page->NoMatchLabel()->isVisible());
    EXPECT_EQ(page->NoMatchLabel()->text(), QStringLiteral("No code starts with X9"));
    Type(QStringLiteral("P0300"));
    EXPECT_FALSE(page->NoMatchLabel()->isVisible());
    // Return and Escape in the search field must not close the dialog or change the selection.
    QTest::keyClick(page->SearchField(), Qt::Key_Return);
    QTest::keyClick(page->SearchField(), Qt::Key_Escape);
    EXPECT_TRUE(page->isVisible());
    EXPECT_EQ(SelectedRow(), 2);
}

TEST(DtcLookup, MissingTableReportsOnceAndSearchFindsNothing) {
    test::TempDir dir;
    QuietDtcLookup page(nullptr, QString::fromStdString((dir / "absent.txt").string()));
    // LoadTable fails on an absent file and reports that once. The list stays empty, so any search
    // finds nothing.
    EXPECT_FALSE(page.LoadTable());
    EXPECT_EQ(page.failures, 1);
    EXPECT_EQ(page.List()->model()->rowCount(), 0);
    QTest::keyClicks(page.SearchField(), QStringLiteral("P0"));
    EXPECT_EQ(page.GetFoundRow(), -1);
}

TEST(DtcLookup, TableThatIsNotUtf8IsReadAsWindows1252) {
    test::TempDir dir;
    // These bytes are not valid UTF-8, so the whole file is read as Windows-1252. The second file
    // holds valid UTF-8 and is read as UTF-8.
    WriteFile(dir / "OBDII.txt",
              "P0100 D\xe9"
              "bit d'air \x96 circuit\nP0101 Plain text\n");
    QuietDtcLookup page(nullptr, QString::fromStdString((dir / "OBDII.txt").string()));
    ASSERT_TRUE(page.LoadTable());
    EXPECT_EQ(page.List()->model()->index(0, 1).data().toString(),
              QString::fromUtf8("D\u00e9bit d'air \u2013 circuit"));
    EXPECT_EQ(page.List()->model()->index(1, 1).data().toString(), QStringLiteral("Plain text"));

    WriteFile(dir / "OBDII.txt",
              "P0100 D\xc3\xa9"
              "bit\n");
    QuietDtcLookup utf8(nullptr, QString::fromStdString((dir / "OBDII.txt").string()));
    ASSERT_TRUE(utf8.LoadTable());
    EXPECT_EQ(utf8.List()->model()->index(0, 1).data().toString(), QString::fromUtf8("D\u00e9bit"));
}

TEST(DtcLookup, LargeTableLoadsWholeAndFindsItsLastCode) {
    test::TempDir dir;
    std::string table;
    for (int i = 0; i < 10000; ++i) {
        char line[64];
        // Letters switch every 2500 lines, and i % 10000 is just i here, so the last line is U9999
        // at row 9999.
        std::snprintf(line, sizeof line, "%c%04d Description of code %d\n", "PBCU"[i / 2500],
                      i % 10000, i);
        table += line;
    }
    WriteFile(dir / "OBDII.txt", table);
    QuietDtcLookup page(nullptr, QString::fromStdString((dir / "OBDII.txt").string()));
    ASSERT_TRUE(page.LoadTable());
    page.resize(617, 486);
    page.show();
    EXPECT_EQ(page.GetLastRow(), 9999);
    QTest::keyClicks(page.SearchField(), QStringLiteral("U9999"));
    EXPECT_EQ(page.GetFoundRow(), 9999);
}

TEST(DtcLookup, ShippedTableParses) {
    // The table installed beside the program: every line a code, a space and a description.
    const QString path =
        QCoreApplication::applicationDirPath() + QStringLiteral("/DtcLookup/OBDII.txt");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    int rows = 0;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        // Seven is the five-character code, the space and at least one description character.
        ASSERT_GE(line.size(), 7) << line.toStdString();
        EXPECT_EQ(line[5], ' ') << line.toStdString();
        EXPECT_TRUE(QChar(line[0]).isUpper()) << line.toStdString();
        ++rows;
    }
    EXPECT_GT(rows, 100);
}

// ---- Manual browser -----------------------------------------------------------------------------

TEST(Manual, ListsOnlyFilesOnceAfterTheScanDelay) {
    test::TempDir dir;
    WriteFile(dir / "b-guide.pdf", "%PDF-1.4\n");
    WriteFile(dir / "a-notes.txt", "notes\n");
    std::filesystem::create_directory(dir / "sub");
    WriteFile(dir / "sub" / "hidden.pdf", "%PDF-1.4\n");

    CDlgManual page(nullptr, QString::fromStdString(dir.str()));
    // The list fills only when the scan timer fires, not in the constructor.
    EXPECT_EQ(page.List()->count(), 0) << "nothing until the scan";
    EXPECT_TRUE(page.IsPanelTimerActive(CDlgManual::kTimerScan));
    ASSERT_TRUE(QTest::qWaitFor([&page] { return page.List()->count() > 0; }, 10000));
    EXPECT_FALSE(page.IsPanelTimerActive(CDlgManual::kTimerScan)) << "scanned once";
    // Only plain files directly in the folder are listed, sorted by name. The subfolder and its
    // file are left out.
    ASSERT_EQ(page.List()->count(), 2);
    EXPECT_EQ(page.List()->item(0)->text(), QStringLiteral("a-notes.txt"));
    EXPECT_EQ(page.List()->item(1)->text(), QStringLiteral("b-guide.pdf"));
    EXPECT_FALSE(page.List()->item(1)->icon().isNull());

    // A file added later is not listed.
    WriteFile(dir / "c-late.txt", "late\n");
    // After 50 ms no rescan has happened, because the scan ran once and its timer is stopped.
    QTest::qWait(50);
    EXPECT_EQ(page.List()->count(), 2);

    std::vector<QString> opened;
    // Replaces opening so nothing is launched and each opened path is recorded.
    page.m_open = [&opened](const QString& path) {
        opened.push_back(path);
        return true;
    };
    page.OnItemDoubleClick(1);
    page.OnItemDoubleClick(-1);
    // Indexes -1 and 7 are outside the two-item list and open nothing.
    page.OnItemDoubleClick(7);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened.front(), QString::fromStdString((dir / "b-guide.pdf").string()));
}

TEST(Manual, AFileNoProgramOpensIsReported) {
    test::TempDir dir;
    WriteFile(dir / "guide.xyz", "data\n");
    CDlgManual page(nullptr, QString::fromStdString(dir.str()));
    // Scanning and filling are called directly, so the test does not wait for the scan timer.
    page.ScanManualFolder(page.Folder());
    page.FillList();
    page.m_open = [](const QString&) { return false; };
    page.OnItemDoubleClick(0);
    // The failure box is found among visible top-level widgets, then deleted so it does not
    // outlive the test.
    QMessageBox* box = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* b = qobject_cast<QMessageBox*>(w); b != nullptr && b->isVisible()) box = b;
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("\"guide.xyz\" could not be opened."));
    EXPECT_TRUE(
        box->informativeText().contains(QString::fromStdString((dir / "guide.xyz").string())));
    delete box;
}

TEST(Manual, MissingFolderGivesAnEmptyList) {
    test::TempDir dir;
    CDlgManual page(nullptr, QString::fromStdString((dir / "none").string()));
    // A folder that does not exist scans as empty instead of failing.
    page.ScanManualFolder(page.Folder());
    page.FillList();
    EXPECT_EQ(page.List()->count(), 0);
}

}  // namespace
}  // namespace kestrix
