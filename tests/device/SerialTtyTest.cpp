#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "Pty.h"
#include "core/platform/SerialTty.h"

namespace kestrix::test {
namespace {

int ExclusiveFlag(int fd) {
    int on = -1;
    return ioctl(fd, TIOCGEXCL, &on) == 0 ? on : -1;
}

TEST(SerialTty, ExclusiveWhileOpenAndReleasedOnClose) {
    Pty pty;
    ASSERT_FALSE(pty.node().empty());
    platform::SerialTty tty;
    platform::PlatformError error;
    ASSERT_TRUE(tty.Open(pty.node(), 115200, &error)) << error.Message();
    EXPECT_EQ(ExclusiveFlag(static_cast<int>(tty.NativeHandle())), 1);
    tty.Close();

    // Left set, the flag would refuse the next open of anyone but root while the master lives.
    int fd = open(pty.node().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ExclusiveFlag(fd), 0);
    close(fd);

    ASSERT_TRUE(tty.Open(pty.node(), 115200, &error)) << error.Message();
    EXPECT_EQ(ExclusiveFlag(static_cast<int>(tty.NativeHandle())), 1);
}

TEST(SerialTty, OpenDiscardsWhatAnEarlierRunLeftOnTheLine) {
    Pty pty;
    ASSERT_FALSE(pty.node().empty());
    platform::SerialTty tty;
    platform::PlatformError error;
    ASSERT_TRUE(tty.Open(pty.node(), 115200, &error)) << error.Message();
    tty.Close();

    // Another opener (without the lock, the line raw as a run that was cut short leaves it) sees
    // the stale reply arrive before our next open.
    int other = open(pty.node().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(other, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(other, TCSANOW, &raw), 0);
    const char stale[] = "0RK11";
    ASSERT_EQ(write(pty.master(), stale, 5), 5);
    pollfd p{other, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);

    ASSERT_TRUE(tty.Open(pty.node(), 115200, &error)) << error.Message();
    EXPECT_EQ(tty.BytesWaiting(&error), 0);
    close(other);
}

}  // namespace
}  // namespace kestrix::test
