// The desktop program's single-instance channel talks only to a copy of the same user: the
// program listening at the other end of the channel is checked before anything is sent.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "TempDir.h"
#include "core/shell/RuntimeFolder.h"

namespace kestrix {
namespace {

// Listens on a Unix socket at `path`, as user `uid` when given; returns the listener's pid.
pid_t ListenAs(const std::string& path, uid_t uid, bool changeUser) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        if (changeUser && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(2);
        const int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 1) != 0)
            _exit(3);
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    const bool listening = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!listening) {
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// A connected socket to `path`, or -1.
int ConnectTo(const std::string& path) {
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(s);
        return -1;
    }
    return s;
}

TEST(InstancePeer, OnlyAListenerOfTheSameUserIsTrusted) {
    test::TempDir dir;
    // The folder is opened to others so that another user's listener can make its socket.
    ASSERT_EQ(chmod(dir.str().c_str(), 0777), 0);
    struct Case {
        const char* name;
        bool otherUser;
        bool trusted;
    } cases[] = {{"own", false, true}, {"other", true, false}};
    for (const Case& c : cases) {
        if (c.otherUser && geteuid() != 0) {
            std::printf("[ note ] another user's listener needs root to be made: not tried\n");
            continue;
        }
        const std::string path = (dir / c.name).string();
        const pid_t listener = ListenAs(path, 65534, c.otherUser);
        ASSERT_GT(listener, 0) << c.name;
        const int s = ConnectTo(path);
        EXPECT_GE(s, 0) << c.name;
        EXPECT_EQ(InstancePeerIsThisUser(s), c.trusted) << c.name;
        close(s);
        kill(listener, SIGTERM);
        waitpid(listener, nullptr, 0);
    }
    EXPECT_FALSE(InstancePeerIsThisUser(-1));
}

}  // namespace
}  // namespace kestrix
