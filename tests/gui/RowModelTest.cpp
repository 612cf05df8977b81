/*
 * Exercises CPortRowModel through the feed that GetFeed hands out, which takes row additions,
 * status changes, removals, messages and close requests from any thread. The model applies these
 * on its own thread in the order they were told, gathering them into frames, so ChangesApplied
 * counts every change while FramesApplied counts the batches. MarkOf turns a RowStatus into the
 * percent and verdict that the percent, verdict and foreground roles report. A feed kept after its
 * model is destroyed keeps accepting calls, but they reach no model.
 */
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
    // Eight rows named COM3 to COM10, at feed rows 0 to 7.
    constexpr int kPorts = 8;
    for (int p = 0; p < kPorts; ++p)
        feed->RowAdded(static_cast<size_t>(p), {QStringLiteral("COM%1").arg(p + 3), "Ready"});
    // Eight workers, each through every percentage of its row, as fast as they can.
    std::vector<std::thread> workers;
    for (int p = 0; p < kPorts; ++p) {
        // The lambda copies the shared feed pointer, so each worker holds the feed without
        // touching the model.
        workers.emplace_back([feed, p] {
            feed->RowStatus(static_cast<size_t>(p), QStringLiteral("Erase flash...."));
            for (int pc = 1; pc <= 100; ++pc)
                feed->RowStatus(static_cast<size_t>(p), QStringLiteral("Upgrading... %1%").arg(pc),
                                {pc, 0});
            // Only port 5 ends with a failing verdict (-1); every other port ends with verdict 1.
            if (p == 5)
                feed->RowStatus(static_cast<size_t>(p), QStringLiteral("NG     : Erase failure"),
                                {-1, -1});
            else
                feed->RowStatus(static_cast<size_t>(p), QStringLiteral("OK     : Update done!"),
                                {-1, 1});
        });
    }
    for (auto& w : workers) w.join();
    // Told after all workers have joined, so it lands after every status. Removing row 0 shifts
    // the rest up: row r is now port r+1, named COM(r+4).
    feed->RowRemoved(0);
    // Changes are applied later on the model's thread, so the test waits until the removal shows
    // up.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.rowCount() == kPorts - 1; }, 60000));
    for (int r = 0; r < model.rowCount(); ++r) {
        EXPECT_EQ(model.Cell(r, 0), QStringLiteral("COM%1").arg(r + 4));
        // The failed port 5 now sits at row 4.
        const bool ng = r + 1 == 5;
        EXPECT_EQ(model.Status(r), ng ? "NG     : Erase failure" : "OK     : Update done!");
        EXPECT_EQ(model.data(model.index(r, 1), CPortRowModel::kVerdictRole).toInt(), ng ? -1 : 1);
        EXPECT_EQ(model.data(model.index(r, 1), Qt::ForegroundRole).value<QColor>(),
                  ng ? QColor(0xC0, 0x2B, 0x24) : QColor(0x15, 0x5F, 0xB0));
    }
    // Every change arrived, and far fewer repaints were asked for than changes made.
    EXPECT_EQ(model.ChangesApplied(), static_cast<size_t>(kPorts + kPorts * 102 + 1));
    // The count is 8 additions, plus 8 × 102 statuses (one erase, 100 percentages, one verdict),
    // plus one removal, which makes 825. Fewer than 82 frames means many changes shared each
    // frame.
    EXPECT_LT(model.FramesApplied(), model.ChangesApplied() / 10);
}

TEST(PortRowModelTest, MessagesKeepTheirPlaceAmongRowChanges) {
    CPortRowModel model({QStringLiteral("Port No"), QStringLiteral("Status")});
    QStringList seen;
    // Passing the model as context makes the lambda run on the model's thread, in turn with the
    // row changes.
    QObject::connect(&model, &CPortRowModel::MessageArrived, &model, [&](const QString& text) {
        // The row the message is about is already gone when the box shows.
        seen << QStringLiteral("%1 rows, %2").arg(model.rowCount()).arg(text);
    });
    QSignalSpy closing(&model, &CPortRowModel::CloseRequested);
    auto feed = model.GetFeed();
    feed->RowAdded(0, {"COM3", "Ready"});
    feed->RowStatus(0, "Erase flash....");
    feed->RowRemoved(0);
    // Told after the removal, so by the time the message is handled the row is already applied as
    // gone, and the count reads 0.
    feed->Message("Erase flash....");
    feed->CloseRequested();
    // The close request is told last, so once it arrives every earlier item has been delivered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return closing.count() == 1; }, 60000));
    EXPECT_EQ(seen, QStringList{"0 rows, Erase flash...."});
}

// The share and the verdict come from what the run says a status means, never from its words:
// a text that reads like a verdict but is told as none draws as none.
TEST(PortRowModelTest, PercentAndVerdictComeFromTheRunsResultNotItsText) {
    const RunResult done = RunResult::Of(RunOutcome::Done);
    const RunResult failed =
        RunResult::FailedAt(RunStage::Transfer, transfer_code::kEraseFailed, TransferStep::Erase);
    const RunResult cancelled = RunResult::Of(RunOutcome::Cancelled);
    struct Case {
        RowStatus status;
        CPortRowModel::Mark mark;
    };
    // In the third case the text reads like a success but carries no result, so its verdict is 0.
    // In the last case the text is generic but the result is a cancellation, which still counts as
    // -1.
    const Case cases[] = {
        {{"Ready", -1, {}}, {-1, 0}},
        {{"Upgrading... 57%", 57, {}}, {57, 0}},
        {{"OK               : Update done!", -1, {}}, {-1, 0}},  // no result told with it
        {{"OK     : Update done!", -1, done}, {-1, 1}},
        {{"NG     : Erase failure", -1, failed}, {-1, -1}},
        {{"NG               : Failure!", -1, cancelled}, {-1, -1}},
    };
    CPortRowModel model({QStringLiteral("Port No"), QStringLiteral("Status")});
    auto feed = model.GetFeed();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(CPortRowModel::MarkOf(c.status), c.mark) << c.status.text;
        feed->RowAdded(i, {QStringLiteral("COM%1").arg(i + 3), "Ready"});
        // The mark is worked out beforehand and passed with the text. The model shows whatever
        // mark it is given.
        feed->RowStatus(i, QString::fromStdString(c.status.text), CPortRowModel::MarkOf(c.status));
    }
    // Applies the pending changes at once instead of waiting for the next frame.
    model.FlushNow();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const QModelIndex cell = model.index(static_cast<int>(i), 1);
        EXPECT_EQ(model.Status(static_cast<int>(i)).toStdString(), c.status.text);
        EXPECT_EQ(model.data(cell, CPortRowModel::kPercentRole).toInt(), c.mark.percent)
            << c.status.text;
        EXPECT_EQ(model.data(cell, CPortRowModel::kVerdictRole).toInt(), c.mark.verdict)
            << c.status.text;
        // Only rows with a verdict get a foreground colour. Rows with verdict 0 return an invalid
        // variant.
        EXPECT_EQ(model.data(cell, Qt::ForegroundRole).isValid(), c.mark.verdict != 0)
            << c.status.text;
    }
}

TEST(PortRowModelTest, AFeedOutlivingItsModelDropsWhatItIsTold) {
    const QStringList headers = {QStringLiteral("Port No"), QStringLiteral("Status")};
    // Built before the first model goes, so any change that strayed from the orphaned feed into
    // another live model would show up in its row count.
    CPortRowModel other(headers);  // a window opened after the first one went
    std::shared_ptr<CPortRowModel::Feed> feed;
    {
        CPortRowModel model(headers);
        feed = model.GetFeed();
        feed->RowAdded(0, {"COM3", "Ready"});
        // Told from another thread, then waited for until it is applied like the calls told on
        // this one.
        std::thread([feed] { feed->RowStatus(0, "Upgrading... 10%"); }).join();
        ASSERT_TRUE(QTest::qWaitFor([&] { return model.rowCount() == 1; }, 5000));
        EXPECT_EQ(model.Cell(0, 0), QStringLiteral("COM3"));
        EXPECT_EQ(model.Status(0), QStringLiteral("Upgrading... 10%"));
        // Told, but not yet applied when the window goes.
        feed->RowStatus(0, "Upgrading... 20%");
        feed->RowAdded(1, {"COM4", "Ready"});
        // Both changes are still queued when the model is destroyed at the end of this scope.
        EXPECT_EQ(model.rowCount(), 1);
    }
    // A worker still finishing after its window went: what it says reaches no model.
    std::thread([feed] {
        feed->RowAdded(1, {"COM5", "Ready"});
        feed->RowStatus(0, "OK               : Update done!");
        feed->Message("Erase flash....");
    }).join();
    // Three frame periods give any stray delivery time to arrive before the check.
    QTest::qWait(3 * CPortRowModel::kFrameMs);
    other.FlushNow();
    EXPECT_EQ(other.rowCount(), 0);
}

}  // namespace
}  // namespace kestrix
