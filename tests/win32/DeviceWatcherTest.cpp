// The device watcher on Windows: the configuration manager's notifications wake it, and a
// port plugged inside this process (a simulated handheld) wakes the same wait, also where the
// system gives no notifications (Wine): there the caller's wait for the rest is the polling
// period.

#include <gtest/gtest.h>

#include "TempDir.h"
#include "core/platform/DeviceWatcher.h"
#include "core/platform/Event.h"
#include "core/platform/InProcessPort.h"

namespace kestrix {
namespace {

using platform::DeviceWatcher;
using platform::Event;

TEST(Win32DeviceWatcher, APlugWakesItAndWithoutTheSystemsNewsItsCallerPolls) {
    test::TempDir dir;
    Event stop(true), request(false);
    DeviceWatcher watcher(dir.str());
    watcher.Drain();
    if (!watcher.Works()) {
        const auto woken = DeviceWatcher::WaitForChange(stop, request, &watcher, 20);
        EXPECT_TRUE(woken.timedOut);
        EXPECT_FALSE(woken.deviceChanged);
    }
    auto port = platform::InProcessPorts::Plug(dir.str(), platform::PortMap::Group::Vcp, 9);
    // No time limit: a plug that does not wake the watcher fails by the test's time-out.
    auto woken = DeviceWatcher::WaitForChange(stop, request, &watcher, -1);
    EXPECT_TRUE(woken.deviceChanged);
    EXPECT_FALSE(woken.timedOut);
    EXPECT_FALSE(watcher.Drain()) << "consumed by the wake";
    platform::InProcessPorts::Unplug(port);
    EXPECT_TRUE(watcher.Drain());
    stop.Set();
    woken = DeviceWatcher::WaitForChange(stop, request, &watcher, -1);
    EXPECT_TRUE(woken.stop);
}

}  // namespace
}  // namespace kestrix
