#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <thread>
#include <vector>

#include "gui/workflows/PortRowModel.h"

namespace kestrix {
namespace {

TEST(PortRowModelTest, ChangesFromManyThreadsArriveInOrderAndCoalescePerFrame) {
    CPortRowModel model({QStringLiteral("Port No"), QStringLiteral("Status")});
    auto feed = model.GetFeed();
    constexpr int kPorts = 8;
    for (int p = 0; p < kPorts; ++p)
        feed->RowAdded(static_cast<size_t>(p), {QStringLiteral("COM%1").arg(p + 3), "Ready"});
    // Eight workers, each through every percentage of its row, as fast as they can.
    std::vector<std::thread> workers;
    for (int p = 0; p < kPorts; ++p) {
        workers.emplace_back([feed, p] {
            feed->RowStatus(static_cast<size_t>(p), QStringLiteral("Erase flash...."));
            for (int pc = 1; pc <= 100; ++pc)
                feed->RowStatus(static_cast<size_t>(p), QStringLiteral("Upgrading... %1%").arg(pc));
            feed->RowStatus(static_cast<size_t>(p), p == 5
                                                        ? QStringLiteral("NG     : Erase failure")
                                                        : QStringLiteral("OK     : Update done!"));
        });
    }
    for (auto& w : workers) w.join();
    feed->RowRemoved(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.rowCount() == kPorts - 1; }, 60000));
    for (int r = 0; r < model.rowCount(); ++r) {
        EXPECT_EQ(model.Cell(r, 0), QStringLiteral("COM%1").arg(r + 4));
        const bool ng = r + 1 == 5;
        EXPECT_EQ(model.Status(r), ng ? "NG     : Erase failure" : "OK     : Update done!");
        EXPECT_EQ(model.data(model.index(r, 1), CPortRowModel::kVerdictRole).toInt(), ng ? -1 : 1);
        EXPECT_EQ(model.data(model.index(r, 1), Qt::ForegroundRole).value<QColor>(),
                  ng ? QColor(0xC0, 0x2B, 0x24) : QColor(0x15, 0x5F, 0xB0));
    }
    // Every change arrived, and far fewer repaints were asked for than changes made.
    EXPECT_EQ(model.ChangesApplied(), static_cast<size_t>(kPorts + kPorts * 102 + 1));
    EXPECT_LT(model.FramesApplied(), model.ChangesApplied() / 10);
}

TEST(PortRowModelTest, MessagesKeepTheirPlaceAmongRowChanges) {
    CPortRowModel model({QStringLiteral("Port No"), QStringLiteral("Status")});
    QStringList seen;
    QObject::connect(&model, &CPortRowModel::MessageArrived, &model, [&](const QString& text) {
        // The row the message is about is already gone when the box shows.
        seen << QStringLiteral("%1 rows, %2").arg(model.rowCount()).arg(text);
    });
    QSignalSpy closing(&model, &CPortRowModel::CloseRequested);
    auto feed = model.GetFeed();
    feed->RowAdded(0, {"COM3", "Ready"});
    feed->RowStatus(0, "Erase flash....");
    feed->RowRemoved(0);
    feed->Message("Erase flash....");
    feed->CloseRequested();
    ASSERT_TRUE(QTest::qWaitFor([&] { return closing.count() == 1; }, 60000));
    EXPECT_EQ(seen, QStringList{"0 rows, Erase flash...."});
}

TEST(PortRowModelTest, ReadsPercentAndVerdictFromTheSystemsTexts) {
    struct Case {
        const char* status;
        int percent;
        int verdict;
    };
    const Case cases[] = {
        {"Ready", -1, 0},
        {"Upgrading...", -1, 0},
        {"Upgrading... 0%", 0, 0},
        {"Upgrading... 57%", 57, 0},
        {"Upgrading... 100%", 100, 0},
        {"Wrong device.", -1, 0},
        {"OK               : Update done!", -1, 1},
        {"OK     : Update done!", -1, 1},
        {"NG               : Failure!", -1, -1},
        {"NG     : Open Com failure!", -1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CPortRowModel::PercentOf(QString::fromLatin1(c.status)), c.percent) << c.status;
        EXPECT_EQ(CPortRowModel::VerdictOf(QString::fromLatin1(c.status)), c.verdict) << c.status;
    }
}

TEST(PortRowModelTest, AFeedOutlivingItsModelDropsWhatItIsTold) {
    const QStringList headers = {QStringLiteral("Port No"), QStringLiteral("Status")};
    CPortRowModel other(headers);  // a window opened after the first one went
    std::shared_ptr<CPortRowModel::Feed> feed;
    {
        CPortRowModel model(headers);
        feed = model.GetFeed();
        feed->RowAdded(0, {"COM3", "Ready"});
        std::thread([feed] { feed->RowStatus(0, "Upgrading... 10%"); }).join();
        ASSERT_TRUE(QTest::qWaitFor([&] { return model.rowCount() == 1; }, 5000));
        EXPECT_EQ(model.Cell(0, 0), QStringLiteral("COM3"));
        EXPECT_EQ(model.Status(0), QStringLiteral("Upgrading... 10%"));
        // Told, but not yet applied when the window goes.
        feed->RowStatus(0, "Upgrading... 20%");
        feed->RowAdded(1, {"COM4", "Ready"});
        EXPECT_EQ(model.rowCount(), 1);
    }
    // A worker still finishing after its window went: what it says reaches no model.
    std::thread([feed] {
        feed->RowAdded(1, {"COM5", "Ready"});
        feed->RowStatus(0, "OK               : Update done!");
        feed->Message("Erase flash....");
    }).join();
    QTest::qWait(3 * CPortRowModel::kFrameMs);
    other.FlushNow();
    EXPECT_EQ(other.rowCount(), 0);
}

}  // namespace
}  // namespace kestrix
