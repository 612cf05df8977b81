// The single-instance channel of a session without an X server (Wayland): one copy holds it,
// a later one asks it to come forward and is told to leave.

#include <gtest/gtest.h>

#include <QFile>
#include <QLocalSocket>
#include <QTest>
#include <thread>

#include "TempDir.h"
#include "gui/shell/InstanceChannel.h"

namespace kestrix {
namespace {

TEST(InstanceChannelTest, ALaterCopyAsksTheFirstToComeForward) {
    test::TempDir dir;
    const QString folder = QString::fromStdString(dir.str());
    // A socket left by a copy that ended without closing it does not keep the next one out.
    {
        QFile stale(folder + QStringLiteral("/kestrix-instance"));
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    }
    auto first = std::make_unique<CInstanceChannel>(folder);
    EXPECT_FALSE(first->FindRunningCopy());
    ASSERT_TRUE(first->IsListening());
    int asked = 0;
    QObject::connect(first.get(), &CInstanceChannel::ComeForward, [&] { ++asked; });

    // A later copy, on a thread of its own: its ask does not wait for the first one's thread.
    bool found = false;
    std::thread([&] {
        CInstanceChannel later(folder);
        found = later.FindRunningCopy();
        EXPECT_FALSE(later.IsListening());
    }).join();
    EXPECT_TRUE(found);
    ASSERT_TRUE(QTest::qWaitFor([&] { return asked == 1; }, 10000));

    // A peer that talks on without ending its line is cut off and asks for nothing.
    QLocalSocket talker;
    talker.connectToServer(first->SocketPath());
    ASSERT_TRUE(talker.waitForConnected(5000));
    talker.write(QByteArray(200, 'x'));
    ASSERT_TRUE(talker.waitForBytesWritten(5000));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return talker.state() == QLocalSocket::UnconnectedState; }, 10000));
    EXPECT_EQ(asked, 1);

    // Once the first copy has gone, the next one is the first again.
    first.reset();
    CInstanceChannel next(folder);
    EXPECT_FALSE(next.FindRunningCopy());
    EXPECT_TRUE(next.IsListening());
}

}  // namespace
}  // namespace kestrix
