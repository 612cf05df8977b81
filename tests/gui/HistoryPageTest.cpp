/*
 * Drives the upgrade history page over a SQLite store filled with made-up attempts: paging and
 * newest-first order, the product and outcome filters, sorting by column header, column widths and
 * sort arrows, CSV export and reuse of an opened store. The panel answers queries asynchronously,
 * so each step records Answers() before acting and then waits for the count to rise before reading
 * the model. MakeHistory makes row counts predictable: row i is i minutes older than the newest,
 * products alternate on odd and even i, and outcomes follow i modulo 5.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QStyle>
#include <QTableView>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "TempDir.h"
#include "core/history/SqliteStore.h"
#include "gui/tools/HistoryPanel.h"

namespace kestrix {
namespace {

using history::Outcome;

// A history of `count` attempts, one minute apart, the outcomes taking turns.
std::string MakeHistory(const test::TempDir& dir, int count) {
    // The store lives in a temporary folder, so each check gets its own history file.
    const std::string path = (dir / "history.sqlite").string();
    history::StoreError error;
    auto store = history::SqliteStore::Open(path, &error);
    EXPECT_TRUE(store) << error.message;
    const Outcome outcomes[] = {Outcome::Done, Outcome::Failed, Outcome::Cancelled, Outcome::Pulled,
                                Outcome::Done};
    // Row i starts count - i minutes before now, so row0 is the oldest and the last row the
    // newest.
    const int64_t now = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < count; ++i) {
        history::UpgradeRecord r;
        r.id = "row" + std::to_string(i);
        r.startedUtcMs = now - int64_t(count - i) * 60000;
        r.endedUtcMs = r.startedUtcMs + 30000;
        r.durationMs = 30000;
        r.product = i % 2 ? "RK110" : "PQ380";
        r.port = "COM" + std::to_string(3 + i % 4);
        // Done appears at i % 5 of 0 and 4, so done makes up two rows in five; each other outcome
        // makes up one.
        r.outcome = outcomes[i % 5];
        r.verdict = r.outcome == Outcome::Done ? "Update done!" : "Erase failure, please exit.";
        r.fileName = "fw,\"" + std::to_string(i) + "\".bin";  // a name CSV must quote
        // Put returns a false value on success.
        EXPECT_FALSE(store->Put(r));
    }
    return path;
}

// Waits, up to 30 seconds, for the panel to have given at least `answers` query replies.
bool WaitAnswers(CHistoryPanel& panel, int answers) {
    return QTest::qWaitFor([&] { return panel.Answers() >= answers; }, 30000);
}

TEST(HistoryPage, RowsComeNewestFirstAPageAtATimeAndFiltersNarrowThem) {
    test::TempDir dir;
    CHistoryPanel panel(nullptr, QString::fromStdString(MakeHistory(dir, 450)));
    panel.show();
    ASSERT_TRUE(WaitAnswers(panel, 1));
    EXPECT_EQ(panel.TotalRows(), 450);
    EXPECT_EQ(panel.Model()->rowCount(), CHistoryPanel::kPageRows);
    // Newest first: the top row is row449, the last one made.
    EXPECT_EQ(panel.Model()->Rows().front().id, "row449");
    EXPECT_EQ(panel.PageLabel()->text(), QStringLiteral("Rows 1\u2013200 of 450"));

    struct Case {
        const char* product;
        int outcomeIndex;  // 0: any; then done, failed, cancelled, pulled, ...
        int64_t total;
    } cases[] = {{"RK110", 0, 225}, {"", 4, 90}, {"RK110", 1, 90}, {"nothing", 0, 0}};
    int answers = panel.Answers();
    for (const Case& c : cases) {
        panel.ProductBox()->setText(QString::fromLatin1(c.product));
        panel.OutcomeBox()->setCurrentIndex(c.outcomeIndex);
        // Read before Refresh, so the wait is for this query's reply and not an older one.
        answers = panel.Answers();
        panel.Refresh();
        ASSERT_TRUE(WaitAnswers(panel, answers + 1));
        EXPECT_EQ(panel.TotalRows(), c.total) << c.product << " " << c.outcomeIndex;
    }
    // The last case matched nothing, so the notice is shown.
    EXPECT_TRUE(panel.NoticeLabel()->isVisible());
    EXPECT_EQ(panel.NoticeLabel()->text(),
              QStringLiteral("No recorded upgrade matches these filters."));

    // Sorted by a column: the query orders the whole history, not the page on screen.
    panel.ProductBox()->clear();
    panel.OutcomeBox()->setCurrentIndex(0);
    answers = panel.Answers();
    // Ascending by start puts row0 first, though the first page held only row449 down to row250,
    // so the sort must be done in the query.
    panel.Table()->horizontalHeader()->setSortIndicator(CHistoryModel::Started, Qt::AscendingOrder);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return panel.Answers() > answers && !panel.Model()->Rows().empty() &&
                   panel.Model()->Rows().front().id == "row0";
        },
        30000));
}

// The page fits its 800 x 600 window: no sideways scroll, a port's whole COM number in its
// column; the sorted column's arrow points the way the rows go.
TEST(HistoryPage, ColumnsFitThePageAndTheArrowSaysTheOrder) {
    test::TempDir dir;
    const std::string path = (dir / "history.sqlite").string();
    {
        history::StoreError error;
        auto store = history::SqliteStore::Open(path, &error);
        ASSERT_TRUE(store) << error.message;
        const int64_t now = QDateTime::currentMSecsSinceEpoch();
        // Port names of different lengths; COM288 is the widest a column must show.
        const char* ports[] = {"COM13", "COM14", "COM288", "COM3"};
        for (int i = 0; i < 4; ++i) {
            history::UpgradeRecord r;
            r.id = "row" + std::to_string(i);
            r.startedUtcMs = now - int64_t(4 - i) * 60000;
            r.product = "KORA002";
            r.port = ports[i];
            r.outcome = Outcome::Interrupted;
            r.step = "identify";
            r.fileName = "a-rather-long-update-file-name-V1.23.bin";
            r.verdict = "Communication failure, please exit.";
            ASSERT_FALSE(store->Put(r));
        }
    }
    CHistoryPanel panel(nullptr, QString::fromStdString(path));
    panel.show();
    ASSERT_TRUE(WaitAnswers(panel, 1));
    QTableView* table = panel.Table();
    ASSERT_EQ(panel.Model()->rowCount(), 4);
    EXPECT_EQ(table->horizontalScrollBar()->maximum(), 0);
    // The table must end at least 170 pixels short of the 800 pixel window.
    EXPECT_LE(table->geometry().right(), 800 - 170);  // beside the product column
    const QFontMetrics fm(table->font());
    // The cell's focus frame margin on both sides, plus one pixel each, is taken from the text's
    // room.
    const int margins = 2 * (table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1);
    for (int c : {CHistoryModel::Port, CHistoryModel::Outcome, CHistoryModel::Started,
                  CHistoryModel::Product}) {
        for (int row = 0; row < 4; ++row) {
            const QString text = panel.Model()->index(row, c).data().toString();
            EXPECT_LE(fm.horizontalAdvance(text) + margins, table->columnWidth(c))
                << text.toStdString() << " is cut short";
        }
    }
    EXPECT_GE(table->columnWidth(CHistoryModel::Verdict), fm.horizontalAdvance("Update done!"));

    auto title = [&](int c) {
        return panel.Model()->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
    };
    // Newest first, as the page opens: the time's arrow points down.
    EXPECT_EQ(panel.Model()->Rows().front().id, "row3");
    EXPECT_TRUE(title(CHistoryModel::Started).endsWith(QStringLiteral("\u25BC")));
    EXPECT_EQ(title(CHistoryModel::Port), QStringLiteral("Port"));
    int answers = panel.Answers();
    table->horizontalHeader()->setSortIndicator(CHistoryModel::Started, Qt::AscendingOrder);
    ASSERT_TRUE(WaitAnswers(panel, answers + 1));
    EXPECT_EQ(panel.Model()->Rows().front().id, "row0");
    EXPECT_TRUE(title(CHistoryModel::Started).endsWith(QStringLiteral("\u25B2")));
    // Another column clicked: its title takes the arrow, and the columns still fit.
    answers = panel.Answers();
    QHeaderView* header = table->horizontalHeader();
    // A click near the Port header's left edge sorts by port ascending; as text, COM13 comes
    // before COM14, COM288 and COM3.
    QTest::mouseClick(
        header->viewport(), Qt::LeftButton, {},
        QPoint(header->sectionViewportPosition(CHistoryModel::Port) + 4, header->height() / 2));
    ASSERT_TRUE(WaitAnswers(panel, answers + 1));
    EXPECT_EQ(panel.Model()->Rows().front().port, "COM13");
    EXPECT_TRUE(title(CHistoryModel::Port).endsWith(QStringLiteral("\u25B2")));
    EXPECT_EQ(title(CHistoryModel::Started), QStringLiteral("Started"));
    EXPECT_EQ(table->horizontalScrollBar()->maximum(), 0);
}

TEST(HistoryPage, ExportWritesEveryFilteredRowAsCsv) {
    test::TempDir dir;
    CHistoryPanel panel(nullptr, QString::fromStdString(MakeHistory(dir, 250)));
    panel.show();
    ASSERT_TRUE(WaitAnswers(panel, 1));
    // Of 250 rows, those with i % 5 of 0 or 4 are done: 100 rows.
    panel.OutcomeBox()->setCurrentIndex(1);  // done: 100 of 250, over more than one page's worth
    const QString file = QString::fromStdString((dir / "out.csv").string());
    QString told;
    QObject::connect(&panel, &CHistoryPanel::Exported, [&](const QString& m) { told = m; });
    panel.ExportTo(file);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !told.isEmpty(); }, 30000));
    EXPECT_EQ(told, QStringLiteral("Exported 100 rows to %1.").arg(file));
    QFile in(file);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    // The file ends with a line break, so splitting gives one empty piece after the 100 rows.
    const QList<QByteArray> lines = in.readAll().split('\n');
    ASSERT_EQ(lines.size(), 102);  // the header, 100 rows, and the empty rest after the last
    EXPECT_TRUE(lines[0].startsWith("id,started,ended,station"));
    // The name fw,"i".bin has a comma and quotes, so CSV wraps it in quotes and doubles its inner
    // quotes.
    EXPECT_TRUE(lines[1].contains("\"fw,\"\"")) << lines[1].toStdString();
}

// The page opens its store once: the next pages are read from it, not from a file opened
// anew (here one put in the first one's place, which an opening would find).
TEST(HistoryPage, NextPagesAreReadFromTheStoreItOpenedOnce) {
    test::TempDir dir;
    const std::string path = MakeHistory(dir, 450);
    CHistoryPanel panel(nullptr, QString::fromStdString(path));
    panel.show();
    ASSERT_TRUE(WaitAnswers(panel, 1));
    // An empty file takes the history's place; a panel that reopened the path would find no rows.
    std::filesystem::rename(path, path + ".kept");
    { std::ofstream other(path); }
    const int answers = panel.Answers();
    panel.Refresh();
    ASSERT_TRUE(WaitAnswers(panel, answers + 1));
    EXPECT_EQ(panel.TotalRows(), 450) << panel.NoticeLabel()->text().toStdString();
}

}  // namespace
}  // namespace kestrix
