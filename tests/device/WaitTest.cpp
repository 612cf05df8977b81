#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "Pty.h"
#include "TempDir.h"
#include "core/device/CancelToken.h"
#include "core/platform/DeviceWatcher.h"
#include "core/platform/Event.h"
#include "core/platform/InterruptWatch.h"
#include "core/platform/SerialTty.h"
#include "core/platform/Wait.h"

namespace kestrix::test {
namespace {

using platform::kWaitTimedOut;
using platform::WaitAny;

// A port, a run's cancel, a stop event and a device watcher, as a monitor thread waits on them.
struct Sources {
    TempDir portMap;
    std::optional<Pty> line{std::in_place};
    platform::SerialTty port;
    CancelToken cancel;
    platform::Event stop{true};
    std::optional<platform::DeviceWatcher> watcher;

    Sources() {
        platform::PlatformError error;
        EXPECT_TRUE(port.Open(line->node(), 115200, &error)) << error.Message();
        watcher.emplace(portMap.str());
    }
    int Wait(int timeoutMs) const {
        return WaitAny(
            {port.WaitHandle(), cancel.WaitHandle(), stop.WaitHandle(), watcher->WaitHandle()},
            timeoutMs);
    }
    void Send(char c) const { ASSERT_EQ(::write(line->master(), &c, 1), 1); }
    void Plug() const { std::ofstream(portMap / "COM7") << "x"; }
};

TEST(WaitAny, TellsWhichOfAPortACancelAStopAndAWatcherWokeIt) {
    struct Case {
        const char* what;
        std::function<void(Sources&)> happen;  // from another thread, while the wait runs
        int timeoutMs;
        int woke;
        // Happens before the wait starts: two sources ready together, which a wait woken by
        // the first of them on another thread could not show.
        bool before = false;
    };
    const Case cases[] = {
        {"bytes on the port", [](Sources& s) { s.Send('A'); }, 10000, 0},
        {"the device gone", [](Sources& s) { s.line.reset(); }, 10000, 0},
        {"the run cancelled", [](Sources& s) { s.cancel.Cancel(); }, 10000, 1},
        {"a follower's run cancelled", [](Sources& s) { s.cancel.Follow().Cancel(); }, 50,
         kWaitTimedOut},
        {"stop", [](Sources& s) { s.stop.Set(); }, 10000, 2},
        {"a port plugged in", [](Sources& s) { s.Plug(); }, 10000, 3},
        {"cancel and stop at once: the first listed",
         [](Sources& s) {
             s.stop.Set();
             s.cancel.Cancel();
         },
         10000, 1, true},
        {"nothing", [](Sources&) {}, 50, kWaitTimedOut},
    };
    for (const Case& c : cases) {
        Sources s;
        if (!s.watcher->Works()) {
            GTEST_SKIP() << "no device notifications here";
        }
        if (c.before) c.happen(s);
        std::thread other([&] {
            if (!c.before) c.happen(s);
        });
        EXPECT_EQ(s.Wait(c.timeoutMs), c.woke) << c.what;
        other.join();
        // Nothing is consumed: the source stays ready for its owner to take.
        if (c.woke != kWaitTimedOut) {
            EXPECT_EQ(s.Wait(0), c.woke) << c.what;
        }
    }
}

TEST(WaitAny, OfNothingIsABoundedSleep) {
    EXPECT_EQ(WaitAny({}, 20), kWaitTimedOut);
    EXPECT_EQ(WaitAny({platform::Waitable()}, 20), kWaitTimedOut);
}

TEST(SerialTty, WaitReadableTellsWhatEndedTheWait) {
    using W = platform::SerialTty::WaitResult;
    struct Case {
        const char* what;
        std::function<void(Sources&)> happen;
        W result;
    };
    const Case cases[] = {
        {"bytes", [](Sources& s) { s.Send('A'); }, W::Readable},
        {"the device gone", [](Sources& s) { s.line.reset(); }, W::HungUp},
        {"the port aborted", [](Sources& s) { s.port.Abort(); }, W::Aborted},
        {"aborted with bytes waiting",
         [](Sources& s) {
             s.Send('A');
             s.port.Abort();
         },
         W::Aborted},
        {"woken", [](Sources& s) { s.cancel.Cancel(); }, W::Woken},
        {"nothing", [](Sources&) {}, W::Timeout},
    };
    for (const Case& c : cases) {
        Sources s;
        c.happen(s);
        // A line that is up may take a moment to show the byte: the wait must end on it.
        const int limit = c.result == W::Timeout ? 50 : 10000;
        EXPECT_EQ(s.port.WaitReadable(limit, s.cancel.WaitHandle()), c.result) << c.what;
    }
}

// In a child of its own (forked before any thread of this test exists): the requests go to the
// whole process.
TEST(InterruptWatch, TakesCtrlCAndTheRequestToEndAsAnEvent) {
    struct Case {
        int sig;
        platform::Interrupt which;
    };
    for (const Case c : {Case{SIGINT, platform::Interrupt::CtrlC},
                         Case{SIGTERM, platform::Interrupt::EndRequest}}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            platform::InterruptWatch::HoldInterrupts();
            int code = 0;
            {
                // Ended (its thread joined) before the child exits: a thread still running at
                // _exit is a leak to ThreadSanitizer.
                platform::InterruptWatch watch;
                if (watch.Interrupted()) {
                    code = 10;
                } else {
                    ::kill(::getpid(), c.sig);
                    if (WaitAny({watch.WaitHandle()}, 10000) != 0)
                        code = 11;
                    else if (watch.Which() != c.which)
                        code = 12;
                }
            }
            _exit(code);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << c.sig << " ended the process";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << c.sig;
    }
}

}  // namespace
}  // namespace kestrix::test
