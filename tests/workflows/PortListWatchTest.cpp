// The family pages' port list watch against the port-map folder and simulated handhelds.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "SimFixtures.h"
#include "core/workflows/PortListWatch.h"
#include "sim/lib/FirstGenDevice.h"

namespace kestrix::test {
namespace {

using namespace std::chrono_literals;

class Listings : public PortListObserver {
  public:
    struct Listing {
        std::vector<int> ports;
        bool deviceChange;
    };
    void OnPortsListed(const std::vector<int>& ports, bool deviceChange) override {
        std::lock_guard<std::mutex> lock(m);
        got.push_back({ports, deviceChange});
        changed.notify_all();
    }
    // Waits (generously) for the listing after the first `count`.
    bool WaitBeyond(size_t count, Listing& listing) {
        std::unique_lock<std::mutex> lock(m);
        if (!changed.wait_for(lock, 30s, [&] { return got.size() > count; })) return false;
        listing = got[count];
        return true;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m);
        return got.size();
    }
    std::mutex m;
    std::condition_variable changed;
    std::vector<Listing> got;
};

class PortListWatchTest : public PortMapFixture {
  protected:
    void PlugReader(int com, platform::PortMap::Group group = platform::PortMap::Group::Cdc) {
        Plug(std::make_shared<sim::FirstGenDevice>(sim::FirstGenDevice::Options{"RK110", 0}), com,
             group);
    }
};

// The first listing comes unasked; a port plugged later is listed as a device change, CDC
// before VCP; a listing asked for is no device change; a port pulled goes from the list.
TEST_F(PortListWatchTest, ListsAtStartOnChangeAndWhenAsked) {
    PlugReader(210, platform::PortMap::Group::Vcp);
    Listings listings;
    PortListWatch watch(listings);
    watch.Start();
    Listings::Listing l;
    ASSERT_TRUE(listings.WaitBeyond(0, l));
    EXPECT_EQ(l.ports, (std::vector<int>{210}));
    EXPECT_FALSE(l.deviceChange);

    size_t seen = listings.Count();
    PlugReader(4);
    do {
        ASSERT_TRUE(listings.WaitBeyond(seen++, l));
    } while (l.ports.size() < 2);
    EXPECT_EQ(l.ports, (std::vector<int>{4, 210}));
    EXPECT_TRUE(l.deviceChange);

    seen = listings.Count();
    watch.RequestScan();
    ASSERT_TRUE(listings.WaitBeyond(seen, l));
    EXPECT_EQ(l.ports, (std::vector<int>{4, 210}));

    seen = listings.Count();
    links_.back()->Stop();
    do {
        ASSERT_TRUE(listings.WaitBeyond(seen++, l));
    } while (l.ports.size() > 1);
    EXPECT_EQ(l.ports, (std::vector<int>{210}));
}

}  // namespace
}  // namespace kestrix::test
