#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>

#include "PortRunFixtures.h"
#include "SimFixtures.h"
#include "core/device/ProductFactory.h"
#include "core/packages/ConfigHelper.h"
#include "core/shell/TraceLog.h"
#include "core/workflows/PortWatch.h"
#include "sim/lib/FirstGenDevice.h"
#include "sim/lib/NewGenDevice.h"

namespace kestrix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCatalogue = R"(<root><Version>V1.00</Version>
<Device><DevType>11</DevType><ShowName>RK140 Code Reader</ShowName><DevName>RK140</DevName>
<UpdateFileHeader>RK140</UpdateFileHeader><USBType>1</USBType></Device>
<Device><DevType>1</DevType><ShowName>RK110 Code Reader</ShowName><DevName>RK110</DevName>
<UpdateFileHeader>RK110</UpdateFileHeader><USBType>0</USBType></Device>
<Device><DevType>2</DevType><ShowName>RK120 Code Reader</ShowName><DevName>RK120</DevName>
<UpdateFileHeader>RK120</UpdateFileHeader><USBType>0</USBType></Device>
</root>)";

class PortWatchTest : public PortMapFixture {
  protected:
    void SetUp() override {
        PortMapFixture::SetUp();
        trace = std::make_unique<CTraceLog>(CTraceLog::Clock{}, dir_.str());
        catalogue = std::make_unique<CConfigHelper>(trace.get());
        ASSERT_TRUE(catalogue->LoadConfigFromMemory(kCatalogue));
        watch = std::make_unique<PortWatch>(*catalogue, scans, trace.get());
    }
    void TearDown() override {
        watch.reset();
        PortMapFixture::TearDown();
    }
    sim::SimLink& PlugReader(const std::string& name, int com, const std::string& faults = "") {
        sim::Faults f;
        std::string error;
        EXPECT_TRUE(sim::Faults::Parse(faults, f, &error)) << error;
        return Plug(std::make_shared<sim::FirstGenDevice>(sim::FirstGenDevice::Options{name, 0}, f),
                    com);
    }
    std::unique_ptr<CTraceLog> trace;
    std::unique_ptr<CConfigHelper> catalogue;
    Scans scans;
    std::unique_ptr<PortWatch> watch;
};

TEST_F(PortWatchTest, ConnectedDevicesMakeTheProductAndGoWhenUnplugged) {
    auto& first = PlugReader("RK110", 3);
    auto& second = PlugReader("RK110", 4);
    watch->Scan();
    auto s = watch->Get();
    EXPECT_EQ(s.product.ShowName, "RK110 Code Reader");
    EXPECT_EQ(s.currentPort, 3);
    EXPECT_TRUE(s.several);
    ASSERT_EQ(s.connected.size(), 2u);
    EXPECT_EQ(s.connected[0].DevId, "COM3");
    EXPECT_EQ(s.connected[1].DevId, "COM4");

    std::vector<std::pair<std::string, bool>> removed;
    watch->SetRunHooks({nullptr, [&](const std::string& port, bool same) {
                            removed.push_back({port, same});
                        }});
    second.Stop();
    watch->Scan();
    s = watch->Get();
    EXPECT_FALSE(s.several);
    EXPECT_EQ(s.connected.size(), 1u);
    EXPECT_EQ(removed, (std::vector<std::pair<std::string, bool>>{{"COM4", true}}));

    first.Stop();
    watch->Scan();
    s = watch->Get();
    EXPECT_FALSE(s.HasProduct());
    EXPECT_EQ(s.currentPort, -1);
    EXPECT_TRUE(s.connected.empty());
    watch->ClearRunHooks();
}

// A cable pulled and put back between two scans (while a long one ran) leaves the same names;
// the open run must still hear of it, or it keeps working on a connection that is gone and never
// starts on the handheld now there. Scans that see no change report none.
TEST_F(PortWatchTest, AHandheldPluggedAgainBetweenScansIsANewArrival) {
    PlugReader("RK110", 3);
    auto& second = PlugReader("RK110", 4);
    watch->Scan();
    std::vector<std::string> heard;
    watch->SetRunHooks(
        {[&](const std::string& port) { heard.push_back("added " + port); },
         [&](const std::string& port, bool) { heard.push_back("removed " + port); }});
    watch->Scan();
    EXPECT_TRUE(heard.empty());

    second.Stop();
    // A hand takes far longer than a tick of the file system's clock, which dates the new link.
    std::this_thread::sleep_for(20ms);
    PlugReader("RK110", 4);
    watch->Scan();
    EXPECT_EQ(heard, (std::vector<std::string>{"removed COM4", "added COM4"}));
    auto s = watch->Get();
    ASSERT_EQ(s.connected.size(), 2u);
    EXPECT_EQ(s.connected[1].DevId, "COM4");
    EXPECT_TRUE(s.several);

    heard.clear();
    watch->Scan();
    EXPECT_TRUE(heard.empty());
    watch->ClearRunHooks();
}

TEST_F(PortWatchTest, ASilentPortIsLeftOutAndTriedAgain) {
    // The handheld ignores the first seven name requests: the quick question and the described
    // two tries of three.
    PlugReader("RK120", 5, "drop:C9@0,drop:C9@1,drop:C9@2,drop:C9@3,drop:C9@4,drop:C9@5,drop:C9@6");
    watch->Scan();
    EXPECT_TRUE(watch->Get().connected.empty());
    watch->Scan();
    auto s = watch->Get();
    ASSERT_EQ(s.connected.size(), 1u);
    EXPECT_EQ(s.product.DevName, "RK120");
}

// A new port is asked with the new-generation family first: a device that answers it is taken
// without asking the others, and a "|" suffix of two characters is cut before the lookup.
TEST_F(PortWatchTest, NewGenerationIsAskedFirstAndItsSuffixCut) {
    struct Case {
        const char* ident;
        const char* lookedUp;
    } cases[] = {{"RK140|1", "RK140"}, {"RK140", "RK140"}};
    for (const auto& c : cases) {
        sim::NewGenDevice::Options o;
        o.ident = c.ident;
        auto& link = Plug(std::make_shared<sim::NewGenDevice>(o), 9);
        watch->ShowPanel();  // start afresh
        watch->Scan();
        auto s = watch->Get();
        ASSERT_EQ(s.connected.size(), 1u) << c.ident;
        EXPECT_EQ(s.product.DevName, c.lookedUp) << c.ident;
        EXPECT_EQ(s.product.ShowName, "RK140 Code Reader");
        EXPECT_EQ(s.product.DevId, "COM9");
        EXPECT_EQ(s.currentPort, 9);
        link.Stop();
    }
    // One identification record per port: no other family was asked.
    std::string log;
    for (const auto& f : std::filesystem::directory_iterator(dir_ / "log")) {
        std::ifstream in(f.path());
        log.assign(std::istreambuf_iterator<char>(in), {});
    }
    size_t records = 0;
    for (size_t at = log.find("IsDevTypeMatch [9]"); at != std::string::npos;
         at = log.find("IsDevTypeMatch [9]", at + 1))
        ++records;
    EXPECT_EQ(records, 2u) << log;
}

TEST_F(PortWatchTest, ArrivalsWakeTheWatchThread) {
    watch->Start();
    watch->ShowPanel();
    ASSERT_TRUE(scans.WaitFor(1));
    int before = scans.Count();
    PlugReader("RK110", 7);
    // The port-map folder changed: a scan follows without being asked.
    ASSERT_TRUE(scans.WaitFor(before + 1));
    for (int i = 0; i < 100 && watch->Get().connected.empty(); ++i)
        scans.WaitFor(scans.Count() + 1);
    EXPECT_EQ(watch->Get().product.DevName, "RK110");
}

TEST_F(PortWatchTest, TheWatchThreadEndsWhileAScanIsInFlight) {
    PlugReader("RK110", 3, "drop:C9@0,drop:C9@1,drop:C9@2");
    watch->Start();
    watch->RequestScan();
    std::this_thread::sleep_for(200ms);  // the scan now waits for a name
    auto start = std::chrono::steady_clock::now();
    watch.reset();
    // Cancelling the identification ends the thread well within its bound; a generous margin
    // keeps this from depending on the machine's speed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A handheld plugged while a scan is asking another port is identified by the scan that
// follows, whether the scan ran before the watch thread started (as a front end that lists the
// ports first does) or on it.
TEST_F(PortWatchTest, AHandheldPluggedDuringAScanIsNeverLost) {
    // A handheld slow to answer keeps the scan busy; it says when it is first asked.
    class SlowReader : public sim::FirstGenDevice {
      public:
        SlowReader() : FirstGenDevice({"RK110", 0}, Slow()) {}
        void Feed(const uint8_t* data, size_t size, sim::DeviceLink& link) override {
            asked.Set();
            FirstGenDevice::Feed(data, size, link);
        }
        static sim::Faults Slow() {
            sim::Faults f;
            f.delayAllMs = 600;
            return f;
        }
        platform::Event asked{true};
    };
    for (bool scanBeforeStart : {true, false}) {
        SCOPED_TRACE(scanBeforeStart ? "scan before start" : "scan on the watch thread");
        Scans seen;
        watch = std::make_unique<PortWatch>(*catalogue, seen, trace.get());
        auto slow = std::make_shared<SlowReader>();
        auto& busy = Plug(slow, 3);
        std::thread scan;
        if (scanBeforeStart) {
            scan = std::thread([&] { watch->Scan(); });
        } else {
            watch->Start();
            watch->RequestScan();
        }
        ASSERT_TRUE(slow->asked.Wait(60000));
        auto& late = PlugReader("RK110", 4);
        if (scanBeforeStart) {
            scan.join();
            watch->Start();
        }
        bool found = false;
        for (int scans = 1; scans < 20 && !found; ++scans) {
            ASSERT_TRUE(seen.WaitFor(scans));
            auto s = watch->Get();
            found = std::any_of(s.connected.begin(), s.connected.end(),
                                [](const DevTypeInfo& d) { return d.DevId == "COM4"; });
        }
        EXPECT_TRUE(found);
        watch.reset();
        busy.Stop();
        late.Stop();
    }
}

// A run for a product named (kestrix-cli batch --product RK140) asks new ports with its family
// alone: a handheld of another family hears no frame of its own protocol while the product is
// there. Once no handheld of the product is left, the others say what is plugged in instead.
TEST_F(PortWatchTest, ANamedProductIsAskedForAloneAndOthersOnlyTellWhatIsThereInstead) {
    sim::NewGenDevice::Options o;
    o.ident = "RK140|1";
    auto& product = Plug(std::make_shared<sim::NewGenDevice>(o), 3);
    auto& other = PlugReader("RK110", 4);
    watch->SetProduct(catalogue->GetDevTypeInfo("RK140"));
    watch->Scan();
    auto s = watch->Get();
    ASSERT_EQ(s.connected.size(), 1u);
    EXPECT_EQ(s.connected[0].DevId, "COM3");
    EXPECT_EQ(s.product.DevName, "RK140");
    EXPECT_EQ(product.FramesFromHost().firstGen, 0);
    EXPECT_EQ(other.FramesFromHost().firstGen, 0);

    product.Stop();
    watch->Scan();
    s = watch->Get();
    ASSERT_EQ(s.connected.size(), 1u);
    EXPECT_EQ(s.connected[0].DevId, "COM4");
    EXPECT_EQ(s.product.DevName, "RK110") << "what the run is told is plugged in instead";
    EXPECT_GE(other.FramesFromHost().firstGen, 1);
}

// The desktop program hides the Auto Identify page when a family page is picked; that page
// then opens the port itself, so the hidden page's scan must let go of it at once instead of
// asking it with every family in turn (seconds of silence per family on a quiet port).
TEST_F(PortWatchTest, HidingThePanelFreesThePortsOfARunningScan) {
    watch = std::make_unique<PortWatch>(*catalogue, scans, trace.get(), "");
    auto silent = std::make_shared<SilentDevice>();
    // The page is hidden while the first question waits for its reply, however short its window.
    silent->OnFirstQuestion([this] { watch->SetActive(false); });
    Plug(silent, 3);
    watch->SetActive(true);
    watch->Start(false);
    watch->RequestScan();
    ASSERT_TRUE(silent->WaitAsked(60000));

    // Another device object gets the port (a generous bound: a scan that went on would let go
    // of it for a moment between its families)...
    auto probe = CProductFactory::Create(ProtocolKind::FirstGeneration);
    bool opened = false;
    for (int i = 0; i < 250 && !(opened = probe->OpenPort(3)); ++i)
        std::this_thread::sleep_for(40ms);
    EXPECT_TRUE(opened);
    // ... before anything was asked after the first question: no second try, no other family.
    EXPECT_EQ(silent->Questions(), 1);
    probe->ClosePort();
    ASSERT_TRUE(scans.WaitFor(1));
    EXPECT_TRUE(watch->Get().connected.empty());
}

}  // namespace
}  // namespace kestrix::test
