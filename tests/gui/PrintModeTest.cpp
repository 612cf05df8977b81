// The pieces of the RK120 page's print mode on their own: the byte feed from a monitored port,
// the printed pages and the editor hand-over.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QPrinter>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <functional>
#include <thread>

#include "GuiTestSupport.h"
#include "SimFixtures.h"
#include "TempDir.h"
#include "core/workflows/PrintLink.h"
#include "gui/workflows/EditorHandOver.h"
#include "gui/workflows/PrintLog.h"
#include "gui/workflows/SerialByteFeed.h"
#include "sim/lib/ReportPrinter.h"

namespace kestrix {
namespace {

// Handles the window thread's events until `done` holds; false after a generous bound.
bool WaitUntil(const std::function<bool()>& done, int boundMs = 30000) {
    for (int waited = 0; !done(); waited += 10) {
        if (waited > boundMs) return false;
        QTest::qWait(10);
    }
    return true;
}

std::string Report(int lines) {
    std::string report;
    for (int i = 1; i <= lines; ++i) report += "P0" + std::to_string(100 + i) + " stored\r\n";
    return report;
}

class SerialByteFeedTest : public test::PtyPortMapFixture {};

TEST_F(SerialByteFeedTest, BytesReachTheWindowThreadInOrder) {
    sim::SimLink& link =
        Plug(std::make_shared<test::ScriptedDevice>(), 5, platform::PortMap::Group::Cdc, 57600);
    std::string got;
    bool offThread = false;
    uint32_t lastPort = 0;
    CSerialByteFeed feed([&](uint8_t byte, uint32_t port) {
        got += static_cast<char>(byte);
        offThread |= QThread::currentThread() != qApp->thread();
        lastPort = port;
    });
    PrintLink port(feed.Sink());
    ASSERT_TRUE(port.Start(5));
    const std::string report = Report(40);
    sim::ReportPrinter printer(link, report, 0, 0);
    EXPECT_TRUE(WaitUntil([&] { return got.size() >= report.size(); }));
    port.Stop();
    EXPECT_EQ(got, report);
    EXPECT_FALSE(offThread);
    EXPECT_EQ(lastPort, 5u);
}

// The window thread stops the port while the monitor has bytes for it that it has not handled:
// the monitor never waits for the window, so the stop ends and no byte is delivered twice.
TEST_F(SerialByteFeedTest, StoppingFromTheWindowThreadNeverWaitsOnTheMonitor) {
    sim::SimLink& link = Plug(std::make_shared<test::ScriptedDevice>(), 6);
    std::string got;
    CSerialByteFeed feed([&](uint8_t byte, uint32_t) { got += static_cast<char>(byte); });
    PrintLink port(feed.Sink());
    ASSERT_TRUE(port.Start(6));
    const std::string report = Report(20);
    sim::ReportPrinter printer(link, report, 0, 1);
    // Not handling events: the bytes pile up for the window thread while the line keeps busy.
    for (int i = 0; i < 3000 && link.BytesToHost() < 3 * report.size(); ++i) QThread::msleep(10);
    ASSERT_GE(link.BytesToHost(), 3 * report.size());
    EXPECT_TRUE(got.empty());
    port.Stop();
    EXPECT_FALSE(port.IsOpen());
    printer.Stop();
    QTest::qWait(50);
    ASSERT_FALSE(got.empty());
    std::string expected;
    while (expected.size() < got.size()) expected += report;
    EXPECT_EQ(got, expected.substr(0, got.size()));
}

// A flood the window cannot take while it is held up: what waits for it stays within its
// bound, the bytes before the bound arrive in order, and the overrun says how many were lost.
TEST(SerialByteFeedBound, AFloodIsAnOverrunNotMemory) {
    std::string got;
    size_t lost = 0;
    int overruns = 0;
    CSerialByteFeed feed([&](uint8_t byte, uint32_t) { got += static_cast<char>(byte); }, nullptr,
                         [&](size_t n) {
                             lost += n;
                             ++overruns;
                         });
    const size_t sent = 3 * CSerialByteFeed::kMaxQueuedBytes;
    CSerialByteFeed::ByteSink sink = feed.Sink();
    // The monitor's thread, while the window thread handles nothing.
    std::thread([&] {
        for (size_t i = 0; i < sent; ++i) sink(static_cast<uint8_t>('a' + i % 26), 5);
    }).join();
    EXPECT_TRUE(got.empty());
    ASSERT_TRUE(WaitUntil([&] { return overruns > 0; }));
    EXPECT_EQ(got.size(), CSerialByteFeed::kMaxQueuedBytes);
    EXPECT_EQ(lost, sent - CSerialByteFeed::kMaxQueuedBytes);
    EXPECT_EQ(got.substr(0, 28), "abcdefghijklmnopqrstuvwxyzab");
    // Room again once the window took what waited.
    sink('z', 5);
    ASSERT_TRUE(WaitUntil([&] { return got.size() == CSerialByteFeed::kMaxQueuedBytes + 1; }));
    EXPECT_EQ(overruns, 1);
}

class PrintLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        printer_.setOutputFormat(QPrinter::PdfFormat);
        printer_.setPageSize(QPageSize(QPageSize::A4));
        printer_.setOutputFileName(pdf_);
        owner_.setWindowTitle(QStringLiteral("Dravon2"));
    }
    static QString Run(const QString& program, const QStringList& args) {
        QProcess process;
        process.start(program, args);
        EXPECT_TRUE(process.waitForFinished(120000)) << program.toStdString();
        return QString::fromUtf8(process.readAllStandardOutput());
    }
    // The text of each page of the PDF, as poppler reads it.
    QStringList Pages() {
        QStringList pages =
            Run(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf_, QStringLiteral("-")})
                .split(QLatin1Char('\f'));
        if (!pages.isEmpty() && pages.last().trimmed().isEmpty()) pages.removeLast();
        return pages;
    }
    static QStringList Lines(int count) {
        QStringList lines;
        for (int i = 1; i <= count; ++i) lines << QStringLiteral("Line %1 of the report").arg(i);
        return lines;
    }

    test::TempDir dir_;
    QString pdf_ = QString::fromStdString((dir_ / "log.pdf").string());
    QPrinter printer_{QPrinter::HighResolution};
    QWidget owner_;
};

TEST_F(PrintLogTest, HundredLinesAtFortyFiveAPageMakeThreeFootedPages) {
    PrintLayout layout = ComputePrintLayout(printer_);
    layout.linesPerPage = 45;
    ASSERT_TRUE(PrintLogTo(printer_, &owner_, Lines(100), layout));
    EXPECT_FALSE(owner_.isEnabled()) << "the caller enables the owner again";

    const QStringList pages = Pages();
    ASSERT_EQ(pages.size(), 3);
    const int firstOfPage[] = {1, 46, 91, 101};
    for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE(p);
        EXPECT_TRUE(pages[p].contains(QStringLiteral("- %1/3 -").arg(p + 1)));
        EXPECT_TRUE(pages[p].contains(QStringLiteral("Line %1 of").arg(firstOfPage[p])));
        EXPECT_TRUE(pages[p].contains(QStringLiteral("Line %1 of").arg(firstOfPage[p + 1] - 1)));
        if (p < 2) {
            EXPECT_FALSE(pages[p].contains(QStringLiteral("Line %1 of").arg(firstOfPage[p + 1])));
        }
        // The footer comes after the page's last line.
        EXPECT_GT(pages[p].indexOf(QStringLiteral("- %1/3 -").arg(p + 1)),
                  pages[p].indexOf(QStringLiteral("Line %1 of").arg(firstOfPage[p + 1] - 1)));
    }
    EXPECT_TRUE(Run(QStringLiteral("pdfinfo"), {pdf_}).contains(QStringLiteral("Dravon2")))
        << "the document is named after the owner's window";
}

TEST_F(PrintLogTest, AnEmptyLogPrintsNothing) {
    EXPECT_TRUE(PrintLines(QString(), 80).isEmpty());
    EXPECT_TRUE(PrintLogTo(printer_, &owner_, {}, ComputePrintLayout(printer_)));
    EXPECT_FALSE(QFile::exists(pdf_));
    EXPECT_TRUE(owner_.isEnabled());
}

TEST_F(PrintLogTest, LayoutFollowsThePage) {
    const PrintLayout layout = ComputePrintLayout(printer_);
    EXPECT_EQ(layout.pageWidth, printer_.width());
    EXPECT_EQ(layout.pageHeight, printer_.height());
    EXPECT_EQ(layout.font.pixelSize(), printer_.height() / 60);
    EXPECT_EQ(layout.linesPerPage, layout.pageHeight / layout.lineHeight - 8);
    EXPECT_GT(layout.charsPerLine, 40);
    // Lines and footer stay on an upright page, the footer below the last line.
    EXPECT_GT(layout.FooterY(), layout.LineY(layout.linesPerPage - 1) + layout.lineHeight);
    EXPECT_LE(layout.FooterY() + layout.lineHeight, layout.pageHeight);
    EXPECT_GE(layout.FooterX(), 0);
    EXPECT_EQ(PageFooter(2, 3), QStringLiteral("- 2/3 -"));
}

TEST_F(PrintLogTest, EveryLineOfTheLogIsPrintedWhole) {
    struct Case {
        QString text;
        int charsPerLine;
        QStringList lines;
    };
    const Case cases[] = {
        {QStringLiteral("a\nb\n"), 80, {"a", "b"}},
        {QStringLiteral("a\r\nb"), 80, {"a", "b"}},
        {QStringLiteral("\n\n"), 80, {"", ""}},
        {QStringLiteral("abcdefghij\nk\n"), 4, {"abcd", "efgh", "ij", "k"}},
        {QStringLiteral("abcd\n"), 4, {"abcd"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PrintLines(c.text, c.charsPerLine), c.lines) << c.text.toStdString();
    }
}

TEST_F(PrintLogTest, CopiesComeCollatedOrPageByPage) {
    EXPECT_EQ(PrintOrder(3, 2, true), (std::vector<int>{0, 1, 2, 0, 1, 2}));
    EXPECT_EQ(PrintOrder(3, 2, false), (std::vector<int>{0, 0, 1, 1, 2, 2}));
    EXPECT_EQ(PrintOrder(2, 1, false), (std::vector<int>{0, 1}));
    EXPECT_TRUE(PrintOrder(0, 3, true).empty());
}

TEST(EditorHandOver, TheTextGoesToTheEditorInAFileOfTheUsersOwn) {
    test::UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "Open");
    const QString text = QStringLiteral("P0101 stored\n25\u00B0C\n");
    const QString path = OpenInTextEditor(text).path;
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    ASSERT_FALSE(path.isEmpty());
    ASSERT_EQ(catcher.urls.size(), 1u);
    EXPECT_EQ(catcher.urls[0], QUrl::fromLocalFile(path));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()), text);
    EXPECT_EQ(file.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), 0);
    file.remove();
}

}  // namespace
}  // namespace kestrix
