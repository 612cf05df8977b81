// The upgrade history written by two programs at once: the batch window upgrading eight
// simulated handhelds while a `kestrix-cli batch` of its own upgrades eight more, both into the
// same SQLite file.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QProcess>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "../workflows/PortRunFixtures.h"
#include "core/history/SqliteStore.h"
#include "core/packages/ConfigHelper.h"
#include "core/workflows/PortJob.h"
#include "gui/workflows/BatchUpgradeDlg.h"
#include "gui/workflows/RunHistory.h"

namespace kestrix::test {
namespace {

constexpr const char* kBatchOk = "OK               : Update done!";
constexpr int kHandhelds = 8;
constexpr int kWindowFirst = 31;   // the window's handhelds: COM31..COM38
constexpr int kCommandFirst = 41;  // the command line's: COM41..COM48, in a port map of its own
constexpr int kLongMs = 240000;
// How long a third program holds the file's write lock at most: well within the time a write
// waits for it (5 s) and the time a command-line program gives its last rows (3 s).
constexpr int kHoldMs = 1500;

bool Shows(const QString& text) {
    return text.contains(QLatin1String("locked"), Qt::CaseInsensitive) ||
           text.contains(QLatin1String("busy"), Qt::CaseInsensitive);
}

class BatchHistoryTest : public PortRunFixture {
  protected:
    BatchHistoryTest() { linkKind_ = SimLinkKind::Pty; }  // the other program needs real ports

    // A gated handheld on a pseudo-terminal in the port map folder `folder`.
    std::shared_ptr<GatedFirstGen> PlugGatedIn(const std::string& folder, int com) {
        auto dev = std::make_shared<GatedFirstGen>("RK110");
        gates_.push_back(dev);
        sim::SimLink::Options options;
        options.folder = folder;
        options.comNumber = com;
        links_.push_back(MakeLink(SimLinkKind::Pty, dev, options));
        std::string error;
        EXPECT_TRUE(links_.back()->Start(&error)) << error;
        return dev;
    }
};

// Both programs are held at their handhelds' erase until all sixteen attempts have begun, then
// let go at once, while a third holds the file: the rows of both wait for it and for each other.
// Every attempt leaves one row, done; neither program lets the file's lock reach the technician.
TEST_F(BatchHistoryTest, WindowAndCommandLineBatchesRecordEveryAttemptOnce) {
    ASSERT_TRUE(
        CConfigHelper::GetInstance().LoadConfig(CConfigHelper::GetInstance().GetConfigPath()))
        << "device.xml beside the test program";
    CRunHistory& history = CRunHistory::Instance();
    ASSERT_TRUE(history.Enabled());
    QStringList problems;
    QObject listener;
    QObject::connect(&history, &CRunHistory::Problem, &listener,
                     [&problems](const QString& m) { problems << m; });

    const DevTypeInfo product = CConfigHelper::GetInstance().GetDevTypeInfo("RK110");
    ASSERT_EQ(product.DevName, "RK110");
    const std::string image = (dir_ / "fw.AUT").string();
    WriteBytes(image, MakeUpdateFile(product, Body(6000, 9), ""));

    const std::string otherFolder = (dir_ / "other-ports").string();
    std::string error;
    ASSERT_TRUE(platform::PortMap::EnsureFolder(otherFolder, &error)) << error;
    std::vector<DevTypeInfo> windowPorts;
    for (int i = 0; i < kHandhelds; ++i) {
        windowPorts.push_back(product);
        windowPorts.back().DevId = "COM" + std::to_string(kWindowFirst + i);
        PlugGatedIn(folder_, kWindowFirst + i);
        PlugGatedIn(otherFolder, kCommandFirst + i);
    }

    CBatchUpgradeDlg dlg;
    dlg.SetUpdateKind(ImageKind::Data);
    dlg.SetProduct(product);
    ASSERT_TRUE(dlg.LoadUpdateImage(image));
    dlg.SetPortList(FixedPortList(windowPorts));
    dlg.show();

    QProcess cli;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KESTRIX_PORT_MAP"), QString::fromStdString(otherFolder));
    env.remove(QStringLiteral("KESTRIX_HISTORY"));
    cli.setProcessEnvironment(env);
    cli.setProcessChannelMode(QProcess::MergedChannels);
    cli.start(QStringLiteral(KESTRIX_CLI),
              {QStringLiteral("--log-dir"), QString::fromStdString(dir_.str()),
               QStringLiteral("batch"), QStringLiteral("--aut"), QStringLiteral("--count"),
               QString::number(kHandhelds), QString::fromStdString(image)});
    ASSERT_TRUE(cli.waitForStarted()) << cli.errorString().toStdString();

    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return std::all_of(gates_.begin(), gates_.end(),
                               [](const auto& g) { return g->Arrived(); });
        },
        kLongMs))
        << "not every attempt reached its erase: " << cli.readAll().toStdString();
    // A third program holds the file's write lock while the sixteen end, a while shorter than
    // the time a write waits for it: their rows wait and are written once it lets go.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(history.Where().toStdString().c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    CPortRowModel& rows = dlg.Model();
    const auto windowDone = [&] {
        if (rows.rowCount() != kHandhelds) return false;
        for (int r = 0; r < rows.rowCount(); ++r)
            if (rows.Status(r) != QLatin1String(kBatchOk)) return false;
        return true;
    };
    for (auto& g : gates_) g->Open();
    (void)QTest::qWaitFor(windowDone, kHoldMs);
    EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_TRUE(QTest::qWaitFor(windowDone, kLongMs));
    EXPECT_TRUE(QTest::qWaitFor([&] { return cli.state() == QProcess::NotRunning; }, kLongMs));
    const QString said = QString::fromUtf8(cli.readAll());
    EXPECT_EQ(cli.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(cli.exitCode(), 0) << said.toStdString();
    EXPECT_FALSE(Shows(said)) << said.toStdString();
    EXPECT_FALSE(said.contains(QLatin1String("upgrade history"))) << said.toStdString();
    for (int r = 0; r < rows.rowCount(); ++r)
        for (int c = 0; c < rows.columnCount(); ++c)
            EXPECT_FALSE(Shows(rows.Cell(r, c))) << rows.Cell(r, c).toStdString();

    // The window's rows reach the file from the program's writer thread, after the rows show.
    history::StoreError opened;
    auto store = history::SqliteStore::Open(history.Where().toStdString(), &opened);
    ASSERT_TRUE(store) << opened.message;
    std::map<std::string, std::vector<history::UpgradeRecord>> byPort;
    const auto allEnded = [&] {
        std::vector<history::UpgradeRecord> all;
        if (store->Query({}, &all)) return false;
        byPort.clear();
        for (auto& r : all) {
            const bool window = r.frontEnd == "desktop" && r.runKind == "batch";
            const bool command = r.frontEnd == "cli" && r.runKind == "batch";
            const int com = r.port.size() > 3 ? std::atoi(r.port.c_str() + 3) : 0;
            if ((window && com >= kWindowFirst && com < kWindowFirst + kHandhelds) ||
                (command && com >= kCommandFirst && com < kCommandFirst + kHandhelds))
                byPort[r.port].push_back(r);
        }
        if (byPort.size() != 2 * kHandhelds) return false;
        for (const auto& [port, records] : byPort)
            for (const auto& r : records)
                if (r.outcome == history::Outcome::Running) return false;
        return true;
    };
    EXPECT_TRUE(QTest::qWaitFor(allEnded, 60000)) << byPort.size() << " ports recorded";
    std::set<std::string> ids;
    for (const auto& [port, records] : byPort) {
        ASSERT_EQ(records.size(), 1u) << port << " recorded " << records.size() << " times";
        const history::UpgradeRecord& r = records.front();
        EXPECT_EQ(r.outcome, history::Outcome::Done) << port << ": " << r.verdict;
        EXPECT_EQ(r.step, "done") << port;
        EXPECT_EQ(r.verdict, kBatchOk) << port;  // the row's text, in both front ends
        EXPECT_EQ(r.handheldName, "RK110") << port;
        ids.insert(r.id);
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(2 * kHandhelds));
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();

    dlg.OnClose();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dlg.isVisible(); }, kLongMs));
}

}  // namespace
}  // namespace kestrix::test
