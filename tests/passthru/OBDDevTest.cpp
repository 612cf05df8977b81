#include <dlfcn.h>
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "../device/NewGenUpgrade.h"
#include "PassThruTestSupport.h"
#include "TempDir.h"
#include "core/device/OBDDev.h"
#include "core/device/ProductFactory.h"
#include "core/packages/UpdateFile.h"
#include "core/shell/TraceLog.h"
#include "core/workflows/DownloadRun.h"

namespace kestrix::test {
namespace {

// Keeps the simulated library mapped while the device object loads and unloads it, so the
// simulated handheld (and what it stored) outlives each channel.
class Pinned {
  public:
    Pinned() : handle_(dlopen(kSimLibrary.c_str(), RTLD_NOW)) {}
    ~Pinned() {
        if (handle_) dlclose(handle_);
    }

  private:
    void* handle_;
};

class OBDDevTest : public PassThruFixture {
  protected:
    void Handheld(const std::string& ident, const std::string& faults = "") {
        setenv(sim::kPassThruSimDeviceEnv, ("newgen:" + ident).c_str(), 1);
        setenv(sim::kPassThruSimFaultsEnv, faults.c_str(), 1);
    }
    static sim::SimCounters Counters() {
        sim::SimCounters counters{};
        SimIoctl(sim::kSimIoctlCounters, nullptr, &counters);
        return counters;
    }
    static double ThreadCpuSeconds() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
    }
    static std::vector<uint8_t> Flash() {
        std::vector<uint8_t> flash(1 << 20);
        sim::SimFlashBuffer out{flash.data(), static_cast<uint32_t>(flash.size()), 0};
        if (SimIoctl(sim::kSimIoctlReadFlash, nullptr, &out) != 0) return {};
        flash.resize(out.size);
        return flash;
    }
};

TEST_F(OBDDevTest, PortNumberIsIgnoredAndOpenFollowsTheChannel) {
    Handheld("RK160|1");
    COBDDev dev;
    EXPECT_FALSE(dev.IsPortOpen());
    for (int port : {43630, 1}) {
        ASSERT_TRUE(dev.OpenPort(port)) << port;
        EXPECT_TRUE(dev.IsPortOpen());
        std::string name;
        EXPECT_EQ(dev.ReadDevName(name), 1);
        EXPECT_EQ(name, "RK160|1");
        EXPECT_TRUE(dev.ClosePort());
        EXPECT_FALSE(dev.IsPortOpen());
        EXPECT_EQ(CPassThru::Current(), nullptr);  // closing gave up the library
    }
}

TEST_F(OBDDevTest, FindDeviceMatchesTheModel) {
    struct Case {
        const char* ident;
        const char* wanted;
        int result;
    } cases[] = {
        {"PQ370|1", "PQ380", 0},
        {"PQ370|1", "RK120", 2},
        {"rk160|1", "RK160", 0},
    };
    for (const auto& c : cases) {
        Handheld(c.ident);
        COBDDev dev;
        EXPECT_EQ(dev.FindDevice(c.wanted), c.result) << c.ident << " for " << c.wanted;
        EXPECT_TRUE(dev.IsPortOpen());  // the channel stays open either way
        if (c.result == 0) {
            EXPECT_EQ(dev.DevName(), c.wanted);
        }
        dev.ClosePort();
    }
}

TEST_F(OBDDevTest, MissingLibraryFailsOpenWithOneNotice) {
    UseLibrary(kIncompleteLibrary);
    auto dev = CProductFactory::Create(ProtocolKind::Obd);
    ASSERT_NE(dev, nullptr);
    EXPECT_FALSE(dev->OpenPort(43630));
    EXPECT_FALSE(dev->IsPortOpen());
    EXPECT_EQ(notices_.size(), 1u);
    EXPECT_EQ(dev->FindDevice("RK160"), 1);
    EXPECT_EQ(notices_.size(), 2u);  // once per load attempt
    dev->ClosePort();
}

TEST_F(OBDDevTest, WholeUpgradeStoresTheImage) {
    struct Case {
        const char* what;
        const char* faults;
        uint32_t kind;
    } cases[] = {
        {"clean, whole file", "", 0},
        {"retry recovers a dropped block reply, aimed at a region", "drop:2C@1", 3},
    };
    for (const auto& c : cases) {
        Pinned pinned;
        Handheld("RK160|1", c.faults);
        COBDDev dev;
        dev.SetDevType(14);
        dev.SetUpdateKind(c.kind);
        const auto image = PatternImage(3 * 2048 + 100);
        EXPECT_EQ(UpgradeNewGen(dev, 43630, image), "") << c.what;
        EXPECT_EQ(Flash(), image) << c.what;
    }
}

// The single-device run drives the OBD handheld as any other: found through the interface,
// erased, written, checked and ended.
TEST_F(OBDDevTest, SingleDeviceRunUpgradesThroughTheInterface) {
    class Quiet : public DownloadObserver {
      public:
        void OnStatus(const std::string&, bool) override {}
        void OnProgressRange(uint32_t) override {}
        void OnProgressStep() override {}
        void OnAction(const std::string&, bool) override {}
    } quiet;
    Pinned pinned;
    Handheld("RK160|1");
    TempDir dir;
    CTraceLog trace(CTraceLog::Clock{}, dir.str());
    DevTypeInfo product;
    product.DevType = 14;
    product.USBType = ProtocolKind::Obd;
    product.DevName = "RK160";
    const auto body = PatternImage(5000);
    const auto file = MakeUpdateFile(product, body, "RK160");
    const std::string path = (dir / "rk160.bin").string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), file.size());
    DownloadRun run(quiet);
    run.SetProduct(product);
    run.SetTraceLog(&trace);
    ASSERT_TRUE(run.ReadFile(path));
    run.Start();
    ASSERT_TRUE(run.WaitWorker(60000));
    EXPECT_EQ(run.StatusText(), "Update done!");
    EXPECT_EQ(Flash(), file);
    EXPECT_EQ(run.Act(), DownloadRun::Outcome::Confirmed);
}

TEST_F(OBDDevTest, UnplugMidTransferFailsCleanly) {
    Pinned pinned;
    Handheld("RK160|1", "unplug-after-block:1");
    COBDDev dev;
    dev.SetDevType(14);
    // The cable goes with the reply to block 1 in flight or just after it: either way the
    // transfer stops there with a block failure.
    const std::string failed = UpgradeNewGen(dev, 43630, PatternImage(5 * 2048));
    EXPECT_TRUE(failed == "block 1" || failed == "block 2") << failed;
    EXPECT_TRUE(dev.ClosePort());
    EXPECT_FALSE(dev.IsPortOpen());
}

TEST_F(OBDDevTest, ClosingFromAnotherThreadBreaksAWait) {
    Handheld("RK160|1", "silent-from-block:0");
    COBDDev dev;
    dev.SetDevType(14);
    ASSERT_TRUE(dev.OpenPort(0));
    ASSERT_EQ(dev.EraseFlash(), 0);
    const auto image = PatternImage(2048);
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        dev.CancelRequested.Cancel();
        dev.ClosePort();
    });
    EXPECT_NE(dev.WriteFlashBlock(image.data(), 2048, 0, 0), 0);
    closer.join();
    EXPECT_FALSE(dev.IsPortOpen());
}

// A library may say "no error" and hand over no message while nothing has come: that is no
// reply yet, so the exchange keeps waiting and takes the real reply when it comes, sending each
// frame once, as it does with a library that waits. Fails when the channel takes such an
// answer for a message: the attempt fails and the frame goes out again.
TEST_F(OBDDevTest, ANoErrorReadWithoutAMessageIsWaitedOut) {
    const auto image = PatternImage(2 * 2048 + 10);
    uint64_t sent[2] = {};
    // Each reply takes a moment, as through a real interface, so reads do find nothing at first.
    const char* faults[] = {"delay-all:30", "delay-all:30,read-empty-ok"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(faults[i]);
        Pinned pinned;
        Handheld("RK160|1", faults[i]);
        COBDDev dev;
        dev.SetDevType(14);
        EXPECT_EQ(UpgradeNewGen(dev, 43630, image), "");
        EXPECT_EQ(Flash(), image);
        sent[i] = Counters().writes;
    }
    EXPECT_EQ(sent[1], sent[0]) << "frames sent again";
    EXPECT_TRUE(notices_.empty());
}

// A library that follows another API version is refused at the first open with a message that
// says why, and the handheld is not reached through it.
TEST_F(OBDDevTest, ALibraryOfAnotherApiVersionIsRefused) {
    struct Case {
        const char* faults;
        const char* why;
    } cases[] = {
        {"api-version:05.00", "reports J2534 API version \"05.00\"; Kestrix needs 04.04"},
        {"api-version:04.04\x1b[2J", "API version \"04.04\\x1B[2J\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        notices_.clear();
        Handheld("RK160|1", c.faults);
        COBDDev dev;
        EXPECT_FALSE(dev.OpenPort(0));
        EXPECT_EQ(dev.FindDevice("RK160"), 1);
        ASSERT_EQ(notices_.size(), 2u);  // once per load
        EXPECT_NE(notices_[0].text.find(c.why), std::string::npos) << notices_[0].text;
        EXPECT_EQ(notices_[0].caption, "Information");
        dev.ClosePort();
    }
}

// Fails when the reply wait retries at once on "buffer empty": with a library that answers at
// once instead of waiting (the standard allows it), a long wait becomes a busy loop.
TEST_F(OBDDevTest, ALibraryThatNeverWaitsDoesNotMakeAReplyWaitSpin) {
    Pinned pinned;
    Handheld("RK160|1", "read-no-wait,drop:1A@0,drop:1A@1,drop:1A@2");
    COBDDev dev;
    ASSERT_TRUE(dev.OpenPort(0));
    const uint64_t readsBefore = Counters().reads;
    const auto start = std::chrono::steady_clock::now();
    const double cpuBefore = ThreadCpuSeconds();
    EXPECT_FALSE(dev.ReadRegionTable(dev.RegionTable()));  // three whole reply waits in vain
    const double cpu = ThreadCpuSeconds() - cpuBefore;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t reads = Counters().reads - readsBefore;
    // The library is asked at a gentle pace: a few hundred times over the waits, not millions,
    // and the waiting thread sleeps nearly all the time.
    EXPECT_LT(static_cast<double>(reads), elapsed * 1000 / 4)
        << reads << " reads in " << elapsed << " s";
    EXPECT_LT(cpu / elapsed, 0.05) << cpu << " s of CPU in " << elapsed << " s";
    // A reply still gets through promptly once the handheld answers.
    EXPECT_TRUE(dev.ReadRegionTable(dev.RegionTable()));
    dev.ClosePort();
}

// Fails while OpenPort holds its lock through loading the library and opening the interface:
// IsPortOpen and ClosePort from another thread (a window's) then wait behind it.
TEST_F(OBDDevTest, AnOpenInProgressNeverHoldsUpClosePortOrIsPortOpen) {
    using namespace std::chrono_literals;
    Pinned pinned;
    Handheld("RK160|1", "open-hold:120000");
    COBDDev dev;
    std::atomic<int> opened{-1};
    std::thread opener([&] { opened = dev.OpenPort(0) ? 1 : 0; });
    for (int i = 0; i < 1200 && Counters().openHeld == 0; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(Counters().openHeld, 1u);
    auto asked = std::async(std::launch::async, [&] {
        const bool open = dev.IsPortOpen();
        dev.ClosePort();
        return open;
    });
    // Generous: only an answer that needs the open to end is a failure.
    const bool answered = asked.wait_for(60s) == std::future_status::ready;
    SimIoctl(sim::kSimIoctlReleaseOpen, nullptr, nullptr);
    opener.join();
    EXPECT_TRUE(answered) << "the window's calls waited for the interface to open";
    EXPECT_FALSE(asked.get());
    EXPECT_EQ(opened, 0) << "a close during the open must win";
    EXPECT_FALSE(dev.IsPortOpen());
}

}  // namespace
}  // namespace kestrix::test
