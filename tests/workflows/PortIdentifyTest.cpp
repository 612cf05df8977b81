#include <gtest/gtest.h>
#ifdef __linux__
#include <sys/stat.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "SimFixtures.h"
#include "core/device/FirstGenProtocol.h"
#include "core/device/NewGenProtocol.h"
#include "core/device/UsbDevInterface.h"
#include "core/packages/ConfigHelper.h"
#include "core/platform/UsbIdentity.h"
#include "core/shell/TraceLog.h"
#include "core/workflows/FamilyMemory.h"
#include "core/workflows/PortIdentify.h"
#include "sim/lib/FirstGenDevice.h"
#include "sim/lib/NewGenDevice.h"
#include "sim/lib/ProgrammerDevice.h"

namespace kestrix::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCatalogue = R"(<root><Version>V1.00</Version>
<Device><DevType>1</DevType><ShowName>RK110 Code Reader</ShowName><DevName>RK110</DevName>
<UpdateFileHeader>RK110</UpdateFileHeader><USBType>0</USBType></Device>
<Device><DevType>16</DevType><ShowName>RK140 Code Reader</ShowName><DevName>RK140</DevName>
<UpdateFileHeader>RK140</UpdateFileHeader><USBType>1</USBType></Device>
<Device><DevType>12</DevType><ShowName>KORA Programmer</ShowName><DevName>KORA002</DevName>
<UpdateFileHeader>KORA002</UpdateFileHeader><USBType>2</USBType></Device>
</root>)";

// The frames that open each family's name question, as the simulator records them.
const Bytes kFirstGenName = {0xAA, 0x55, 0xC9};
const Bytes kNewGenHead = {0xAA, 0x55, 0x00};

bool StartsWith(const Bytes& bytes, size_t at, const Bytes& prefix) {
    return bytes.size() >= at + prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), bytes.begin() + at);
}

class Collect : public PortIdentifyObserver {
  public:
    void OnPortIdentified(const PortIdentity& r) override {
        std::lock_guard<std::mutex> lock(m);
        reported.push_back(r.portName);
    }
    std::vector<std::string> Reported() {
        std::lock_guard<std::mutex> lock(m);
        return reported;
    }
    std::mutex m;
    std::vector<std::string> reported;
};

class PortIdentifyTest : public PortMapFixture {
  protected:
    void SetUp() override {
        PortMapFixture::SetUp();
        trace = std::make_unique<CTraceLog>(CTraceLog::Clock{}, dir_.str());
        catalogue = std::make_unique<CConfigHelper>(trace.get());
        ASSERT_TRUE(catalogue->LoadConfigFromMemory(kCatalogue));
        memory = std::make_unique<FamilyMemory>((dir_ / "state" / "kestrix" / "families").string());
    }
    PortIdentifier::Options WithMemory() { return {.memory = memory.get(), .trace = trace.get()}; }
    std::shared_ptr<sim::SimDevice> FirstGen(const std::string& name, sim::Faults faults = {}) {
        return std::make_shared<sim::FirstGenDevice>(sim::FirstGenDevice::Options{name, 0}, faults);
    }
    std::shared_ptr<sim::SimDevice> NewGen(const std::string& ident, sim::Faults faults = {}) {
        sim::NewGenDevice::Options o;
        o.ident = ident;
        return std::make_shared<sim::NewGenDevice>(o, faults);
    }
    std::shared_ptr<sim::SimDevice> Programmer(bool inLoader) {
        sim::ProgrammerDevice::Options o;
        o.startInLoader = inLoader;
        return std::make_shared<sim::ProgrammerDevice>(o);
    }

    std::unique_ptr<CTraceLog> trace;
    std::unique_ptr<CConfigHelper> catalogue;
    std::unique_ptr<FamilyMemory> memory;
};

// Every family on its own port, all asked at once: each port gets the family that answered it,
// whatever the others are, and is reported once; a programmer in its application is told apart
// by its application's model. The next round asks each handheld's family first.
TEST_F(PortIdentifyTest, MixedFamiliesAreEachIdentifiedAndRememberedForNextTime) {
    Plug(FirstGen("RK110"), 3);
    Plug(NewGen("RK140|1"), 4);
    Plug(Programmer(false), 5);
    Plug(Programmer(true), 6);
    struct Expect {
        const char* port;
        ProtocolKind family;
        const char* model;
        bool programmerApplication;
        int32_t usbType;
    } expected[] = {
        {"COM3", ProtocolKind::FirstGeneration, "RK110", false, 0},
        {"COM4", ProtocolKind::NewGeneration, "RK140", false, 1},
        {"COM5", ProtocolKind::NewGeneration, "PRG500", true,
         1},  // no catalogue record: the default one
        {"COM6", ProtocolKind::NewGeneration, "KORA002", false, 2},
    };
    const std::vector<std::string> ports = {"COM3", "COM4", "COM5", "COM6"};
    for (bool warm : {false, true}) {
        Collect collect;
        PortIdentifier identify(*catalogue, WithMemory());
        auto results = identify.Identify(ports, &collect);
        ASSERT_EQ(results.size(), 4u);
        auto reported = collect.Reported();
        EXPECT_EQ(std::set<std::string>(reported.begin(), reported.end()),
                  std::set<std::string>(ports.begin(), ports.end()));
        EXPECT_EQ(reported.size(), 4u);
        for (size_t i = 0; i < results.size(); ++i) {
            const auto& r = results[i];
            const auto& e = expected[i];
            SCOPED_TRACE(std::string(e.port) + (warm ? " warm" : " cold"));
            EXPECT_EQ(r.portName, e.port);
            EXPECT_TRUE(r.answered);
            EXPECT_EQ(r.family, e.family);
            EXPECT_EQ(r.model, e.model);
            EXPECT_EQ(r.programmerApplication, e.programmerApplication);
            EXPECT_EQ(ProtocolNumber(r.record.USBType), e.usbType);
            EXPECT_EQ(r.record.DevId, e.port);
            // Cold, only the first generation needed more than the first question; warm, every
            // handheld's own family comes from memory.
            EXPECT_EQ(r.fromMemory, warm);
        }
    }
    EXPECT_EQ(memory->Recall("map:cdc:COM3"),
              std::optional<ProtocolKind>(ProtocolKind::FirstGeneration));
    EXPECT_EQ(memory->Recall("map:cdc:COM4"),
              std::optional<ProtocolKind>(ProtocolKind::NewGeneration));
}

// What is asked first, as the handheld saw it: the full order cold, the remembered family warm,
// and after a re-flash to another family the remembered question goes unanswered, the full
// order finds the new family and the memory is corrected.
TEST_F(PortIdentifyTest, TheRememberedFamilyIsAskedFirstAndAWrongOneIsCorrected) {
    auto& reader = Plug(FirstGen("RK110"), 3, platform::PortMap::Group::Cdc, 0, true);
    PortIdentifier identify(*catalogue, WithMemory());

    auto cold = identify.Identify({"COM3"});
    ASSERT_TRUE(cold[0].answered);
    Bytes asked = reader.Recorded();
    EXPECT_TRUE(StartsWith(asked, 0, kNewGenHead)) << "cold: the new generation is asked first";
    EXPECT_FALSE(cold[0].fromMemory);

    const size_t before = asked.size();
    auto warm = identify.Identify({"COM3"});
    ASSERT_TRUE(warm[0].answered);
    EXPECT_TRUE(warm[0].fromMemory);
    EXPECT_EQ(warm[0].family, ProtocolKind::FirstGeneration);
    asked = reader.Recorded();
    EXPECT_TRUE(StartsWith(asked, before, kFirstGenName)) << "warm: the remembered family first";
    EXPECT_EQ(asked.size() - before, kFirstGenName.size()) << "and nothing else";
    reader.Stop();

    // The same handheld re-flashed with the new-generation loader.
    memory->Remember("map:cdc:COM3", ProtocolKind::FirstGeneration);
    auto& reflashed = Plug(NewGen("RK140|1"), 3, platform::PortMap::Group::Cdc, 0, true);
    auto fixed = identify.Identify({"COM3"});
    ASSERT_TRUE(fixed[0].answered);
    EXPECT_FALSE(fixed[0].fromMemory);
    EXPECT_EQ(fixed[0].family, ProtocolKind::NewGeneration);
    EXPECT_EQ(fixed[0].record.DevName, "RK140");
    const Bytes seen = reflashed.Recorded();
    EXPECT_TRUE(StartsWith(seen, 0, kFirstGenName)) << "the remembered family was asked first";
    EXPECT_NE(std::search(seen.begin(), seen.end(), kNewGenHead.begin(), kNewGenHead.end()),
              seen.end());
    EXPECT_EQ(memory->Recall("map:cdc:COM3"),
              std::optional<ProtocolKind>(ProtocolKind::NewGeneration));
    // A fresh reader of the file (another program) sees the correction too.
    EXPECT_EQ(FamilyMemory(memory->path()).Recall("map:cdc:COM3"),
              std::optional<ProtocolKind>(ProtocolKind::NewGeneration));
    reflashed.Stop();
}

// A port where nothing answers is reported unanswered; a cancel ends the questions early and
// every port is still reported once.
TEST_F(PortIdentifyTest, ACancelEndsTheQuestionsAndEveryPortIsReported) {
    Plug(std::make_shared<ScriptedDevice>(), 7);
    Plug(std::make_shared<ScriptedDevice>(), 8);
    Collect collect;
    PortIdentifier identify(*catalogue, {.maxThreads = 1, .trace = trace.get()});
    identify.Start({"COM7", "COM8", "COM9"}, &collect);
    EXPECT_FALSE(identify.Wait(300));  // still asking COM7
    identify.Cancel();
    ASSERT_TRUE(identify.Wait(60000));
    for (const auto& r : identify.Results()) EXPECT_FALSE(r.answered) << r.portName;
    EXPECT_EQ(collect.Reported(), (std::vector<std::string>{"COM7", "COM8", "COM9"}));
}

// What reaches each handheld, and which port holds the product, for every state of the memory
// with and without a product named. Each row plugs the product's new-generation handheld, a
// first-generation one of another product and a new-generation one that answers the name
// request with a status and no name. Named, as kestrix-cli upgrade --product asks, the
// product's family is asked alone: no first-generation frame reaches any of them, however stale
// the memory, and once the product answered the silent ports are not kept waiting. Unnamed, a
// stale memory costs the product's handheld one question of the remembered family. The rows run
// at once, each on its own ports.
TEST_F(PortIdentifyTest, ANamedProductIsAskedForWithItsFamilyAloneWhateverIsRemembered) {
    enum class Remembered { Other, Nothing, Right };
    struct Row {
        Remembered memory;
        bool named;
        int productFirstGen, productNewGen;  // frames that reached the product's handheld
    } rows[] = {
        {Remembered::Other, true, 0, 1},    {Remembered::Nothing, true, 0, 1},
        {Remembered::Right, true, 0, 1},    {Remembered::Other, false, 1, 1},
        {Remembered::Nothing, false, 0, 1}, {Remembered::Right, false, 0, 1},
    };
    const DevTypeInfo product = catalogue->GetDevTypeInfo("RK140");
    struct Ports {
        sim::SimLink *product, *other, *statusOnly;
        std::vector<std::string> names;
    };
    std::vector<Ports> plugged;
    int com = 10;
    for (const Row& row : rows) {
        Ports p;
        p.product = &Plug(NewGen("RK140|1"), com);
        p.other = &Plug(FirstGen("RK110"), com + 1);
        p.statusOnly = &Plug(NewGen(""), com + 2);
        for (int n = com; n < com + 3; ++n) p.names.push_back("COM" + std::to_string(n));
        const std::string key = "map:cdc:" + p.names[0];
        if (row.memory == Remembered::Other) memory->Remember(key, ProtocolKind::FirstGeneration);
        if (row.memory == Remembered::Right) memory->Remember(key, ProtocolKind::NewGeneration);
        plugged.push_back(p);
        com += 3;
    }
    std::vector<std::future<std::vector<PortIdentity>>> runs;
    for (size_t i = 0; i < std::size(rows); ++i) {
        PortIdentifier::Options options = WithMemory();
        options.productFamily = rows[i].named ? std::optional(product.USBType) : std::nullopt;
        options.explainSilence = true;
        options.describedWaitsOnceFound = false;
        // The counts are exact only when every handheld answers its first question; a window
        // that no loaded machine misses keeps them from depending on the machine's speed.
        options.quickReplyWindowMs = 2000;
        runs.push_back(std::async(std::launch::async, [this, options, names = plugged[i].names] {
            PortIdentifier identify(*catalogue, options);
            return identify.Identify(names);
        }));
    }
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        const Ports& p = plugged[i];
        SCOPED_TRACE(std::string(row.named ? "named" : "none") + ", memory " +
                     (row.memory == Remembered::Other     ? "another family"
                      : row.memory == Remembered::Nothing ? "empty"
                                                          : "right"));
        const std::vector<PortIdentity> results = runs[i].get();
        ASSERT_EQ(results.size(), 3u);
        // The product's handheld.
        EXPECT_EQ(p.product->FramesFromHost().firstGen, row.productFirstGen);
        EXPECT_EQ(p.product->FramesFromHost().newGen, row.productNewGen);
        EXPECT_TRUE(results[0].answered);
        EXPECT_TRUE(results[0].quick);
        EXPECT_EQ(results[0].record.DevName, "RK140");
        EXPECT_EQ(results[0].fromMemory, !row.named && row.memory == Remembered::Right);
        // The port chosen: the one whose handheld is the product named, else the first one the
        // catalogue knows.
        std::vector<std::string> chosen;
        for (const PortIdentity& r : results)
            if (row.named ? r.record.DevName == product.DevName : r.InCatalogue())
                chosen.push_back(r.portName);
        ASSERT_FALSE(chosen.empty());
        EXPECT_EQ(chosen.front(), p.names[0]);
        // The other product's handheld: named, it hears the product's family's quick question
        // alone and stays silent (the product answered elsewhere, so nothing is explained);
        // unnamed, it is identified.
        if (row.named) {
            EXPECT_EQ(p.other->FramesFromHost().firstGen, 0);
            EXPECT_EQ(p.other->FramesFromHost().newGen, 1);
            EXPECT_FALSE(results[1].answered);
            EXPECT_FALSE(results[1].explained);
        } else {
            EXPECT_TRUE(results[1].answered);
            EXPECT_EQ(results[1].record.DevName, "RK110");
        }
        // The status without a name identifies nothing, named or not.
        EXPECT_FALSE(results[2].answered);
        EXPECT_FALSE(results[2].InCatalogue());
        EXPECT_EQ(results[2].portName, p.names[2]);
        if (row.named) {
            EXPECT_EQ(p.statusOnly->FramesFromHost().newGen, 1);
            EXPECT_EQ(p.statusOnly->FramesFromHost().firstGen, 0);
        } else {
            EXPECT_GE(p.statusOnly->FramesFromHost().newGen, 1);
            EXPECT_GE(p.statusOnly->FramesFromHost().firstGen, 1);
        }
    }
}

// A port silent to the product's quick question is asked one quick question of each other
// family, after it and never before, to say what it holds; a handheld that answers one is not
// kept waiting through the product's described waits.
TEST_F(PortIdentifyTest, OtherFamiliesOnlyExplainAProductFoundNowhere) {
    auto& other = Plug(FirstGen("RK110"), 3, platform::PortMap::Group::Cdc, 0, true);
    memory->Remember("map:cdc:COM3", ProtocolKind::FirstGeneration);
    PortIdentifier::Options options = WithMemory();
    options.productFamily = ProtocolKind::NewGeneration;
    options.explainSilence = true;
    Collect collect;
    PortIdentifier identify(*catalogue, options);
    const auto results = identify.Identify({"COM3"}, &collect);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].answered);
    EXPECT_TRUE(results[0].explained);
    EXPECT_EQ(results[0].family, ProtocolKind::FirstGeneration);
    EXPECT_EQ(results[0].record.DevName, "RK110");
    EXPECT_EQ(collect.Reported(), std::vector<std::string>{"COM3"}) << "reported once, explained";
    const Bytes seen = other.Recorded();
    const auto firstGen =
        std::search(seen.begin(), seen.end(), kFirstGenName.begin(), kFirstGenName.end());
    ASSERT_NE(firstGen, seen.end());
    EXPECT_TRUE(StartsWith(seen, 0, kNewGenHead))
        << "the product's family first, whatever is remembered";
    EXPECT_EQ(std::search(firstGen, seen.end(), kNewGenHead.begin(), kNewGenHead.end()), seen.end())
        << "no question of the product's family after the explanation began";
    EXPECT_EQ(other.FramesFromHost().firstGen, 1) << "a quick question explains";
    EXPECT_EQ(other.FramesFromHost().newGen, 1) << "one quick question of the product's family";
}

// Either way round, a handheld of another family hears one quick name question of each family
// and nothing else: no described waits, no frame that erases or writes.
TEST_F(PortIdentifyTest, AnotherFamilysHandheldIsToldWithOneQuestionEach) {
    struct Case {
        ProtocolKind named;
        bool plugFirstGen;  // else a new-generation handheld
        const char* holds;
    };
    const Case cases[] = {{ProtocolKind::NewGeneration, true, "RK110"},
                          {ProtocolKind::FirstGeneration, false, "RK140"}};
    int com = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.holds);
        auto& link = Plug(c.plugFirstGen ? FirstGen("RK110") : NewGen("RK140|1"), com,
                          platform::PortMap::Group::Cdc, 0, true);
        PortIdentifier::Options options = WithMemory();
        options.productFamily = c.named;
        options.explainSilence = true;
        options.describedWaitsOnceFound = false;
        PortIdentifier identify(*catalogue, options);
        const std::string port = "COM" + std::to_string(com);
        const auto results = identify.Identify({port});
        ASSERT_EQ(results.size(), 1u);
        EXPECT_TRUE(results[0].answered);
        EXPECT_TRUE(results[0].explained);
        EXPECT_EQ(results[0].record.DevName, c.holds);
        // The product's family once, then the others up to the one that answered.
        const auto frames = link.FramesFromHost();
        EXPECT_EQ(c.plugFirstGen ? frames.newGen : frames.firstGen, 1);
        EXPECT_EQ(c.plugFirstGen ? frames.firstGen : frames.newGen, 1);
        // Only name questions: the first generation's 0xC9, the new generation's 0x11.
        const Bytes seen = link.Recorded();
        for (size_t i = 0; i + 5 < seen.size(); ++i) {
            if (seen[i] != 0xAA || seen[i + 1] != 0x55) continue;
            const uint8_t command = seen[i + 2] == 0x00 ? seen[i + 5] : seen[i + 2];
            EXPECT_TRUE(command == 0xC9 || command == 0x11) << "command " << int(command);
        }
        link.Stop();
        ++com;
    }
}

// The quick round gives each question 100 ms: measured on a silent port, from the start to the
// first question of the described waits, which comes after the three families' quick windows.
// Whatever the machine's load, that cannot take less than their sum; a shorter window would
// take about half. (Written in milliseconds, not from the constant, so a changed constant
// shows here.)
TEST_F(PortIdentifyTest, TheQuickRoundWaitsAHundredMillisecondsForEachFamily) {
    using Clock = std::chrono::steady_clock;
    auto silent = std::make_shared<SilentDevice>();
    Plug(silent, 3);
    PortIdentifier identify(*catalogue, {.trace = trace.get()});
    std::atomic<Clock::rep> described{0};
    silent->OnQuestion(4, [&] {
        described = Clock::now().time_since_epoch().count();
        identify.Cancel();
    });
    const Clock::time_point start = Clock::now();
    identify.Start({"COM3"});
    ASSERT_TRUE(identify.Wait(60000));
    EXPECT_EQ(silent->Questions(), 4);
    EXPECT_GE(Clock::time_point(Clock::duration(described.load())) - start,
              std::chrono::milliseconds(3 * 100));
    EXPECT_FALSE(identify.Results()[0].answered);
}

// A handheld that answers every name question with a status and no name (a loader busy or in
// another state) has told nothing: asked with every family, quick and with the described
// waits, it is not identified, and it is asked on as a silent one is.
TEST_F(PortIdentifyTest, AStatusWithoutANameIdentifiesNothing) {
    // Answers a first-generation name question with a status reply, a new-generation frame
    // with an accepted status and no data.
    class StatusOnly : public sim::SimDevice {
      public:
        void Feed(const uint8_t* data, size_t size, sim::DeviceLink&) override {
            std::lock_guard<std::mutex> lock(m_);
            pending_.insert(pending_.end(), data, data + size);
        }
        bool WantsIdle() const override {
            std::lock_guard<std::mutex> lock(m_);
            return !pending_.empty();
        }
        void OnIdle(sim::DeviceLink& link) override {
            Bytes frame;
            {
                std::lock_guard<std::mutex> lock(m_);
                frame.swap(pending_);
            }
            if (StartsWith(frame, 0, kFirstGenName))
                link.Send(StatusReply(0x80).data(), firstgen::kStatusReplyLength);
            else if (StartsWith(frame, 0, kNewGenHead) && frame.size() > newgen::kPayloadOffset) {
                const Bytes reply =
                    newgen::ReplyFrame(newgen::kStatusAccepted, frame[newgen::kPayloadOffset]);
                link.Send(reply.data(), reply.size());
            }
        }

      private:
        mutable std::mutex m_;
        Bytes pending_;
    };
    auto& link = Plug(std::make_shared<StatusOnly>(), 3);
    PortIdentifier identify(*catalogue, WithMemory());
    const auto results = identify.Identify({"COM3"});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].answered);
    EXPECT_FALSE(results[0].InCatalogue());
    EXPECT_TRUE(results[0].reported.empty());
    // Past the quick round: the described waits asked every family again.
    EXPECT_GE(link.FramesFromHost().firstGen, 2);
    EXPECT_GE(link.FramesFromHost().newGen, 4);
    EXPECT_EQ(memory->Recall("map:cdc:COM3"), std::nullopt) << "nothing learnt";
}

// A handheld that answers only after the quick round's window is still found, by the described
// waits that follow; the programmer named still takes a programmer in its application.
TEST_F(PortIdentifyTest, AHandheldSlowerThanTheQuickWindowIsFoundByTheDescribedWaits) {
    sim::Faults slow;
    slow.delayAllMs = 300;  // three windows of 100 ms
    Plug(FirstGen("RK110", slow), 3);
    Plug(NewGen("RK140|1", slow), 4);
    Plug(Programmer(false), 5);
    struct Case {
        const char* port;
        ProtocolKind family;
        const char* model;
        bool slow, programmerApplication;
    } cases[] = {
        {"COM3", ProtocolKind::FirstGeneration, "RK110", true, false},
        {"COM4", ProtocolKind::NewGeneration, "RK140", true, false},
        {"COM5", ProtocolKind::Programmer, "PRG500", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        PortIdentifier::Options options = WithMemory();
        options.productFamily = c.family;
        PortIdentifier identify(*catalogue, options);
        const auto results = identify.Identify({c.port});
        ASSERT_EQ(results.size(), 1u);
        EXPECT_TRUE(results[0].answered);
        EXPECT_EQ(results[0].model, c.model);
        if (c.slow) {
            EXPECT_FALSE(results[0].quick);
        }
        EXPECT_EQ(results[0].programmerApplication, c.programmerApplication);
    }
}

// A new-generation reply that comes after its quick window lands in the first generation's
// quick question, which takes raw bytes for a name: it is not taken for one, and the described
// waits find the handheld's own family.
TEST_F(PortIdentifyTest, ALateReplyIsNeverTakenForAnotherFamilysName) {
    constexpr uint32_t kWindowMs = 400;
    sim::Faults late;
    late.delayAllMs = kWindowMs * 3 / 2;  // in the middle of the next family's window
    Plug(NewGen("RK140|1", late), 3);
    PortIdentifier::Options options = WithMemory();
    options.quickReplyWindowMs = kWindowMs;
    PortIdentifier identify(*catalogue, options);
    const auto results = identify.Identify({"COM3"});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].answered);
    EXPECT_FALSE(results[0].quick);
    EXPECT_EQ(results[0].family, ProtocolKind::NewGeneration);
    EXPECT_EQ(results[0].record.DevName, "RK140");
}

// The memory file is a hint: what cannot be read is skipped, what can is kept, and it is
// replaced whole.
TEST(FamilyMemoryTest, UnreadableContentIsIgnoredAndWritesReplaceTheFile) {
    TempDir dir;
    const std::string path = (dir / "kestrix" / "families").string();
    fs::create_directories(dir / "kestrix");
    struct Case {
        const char* what;
        std::string content;
        std::optional<ProtocolKind> good;
    } cases[] = {
        {"readable", "usb:1234:abcd:sn:X1 2\n", ProtocolKind::Programmer},
        {"garbage around",
         std::string("\x01\x02\xff junk\nusb:1234:abcd:sn:X1 0\nnot-a-line\nusb:9 9\nk 1 2\n", 52),
         ProtocolKind::FirstGeneration},
        {"kind out of range", "usb:1234:abcd:sn:X1 7\n", std::nullopt},
        {"binary", std::string("\0\0\0\xff\xfe", 5), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
        FamilyMemory m(path);
        EXPECT_EQ(m.Recall("usb:1234:abcd:sn:X1"), c.good) << c.what;
        m.Remember("usb:1234:abcd@1-2", ProtocolKind::NewGeneration);
        FamilyMemory again(path);
        EXPECT_EQ(again.Recall("usb:1234:abcd@1-2"), std::optional(ProtocolKind::NewGeneration))
            << c.what;
        EXPECT_EQ(again.Recall("usb:1234:abcd:sn:X1"), c.good) << c.what;
    }
    // Nothing but the file and its lock is left beside it.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "kestrix"))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"families", "families.lock"}));
    // A folder where the file should be, or no path at all, breaks nothing.
    FamilyMemory folder((dir / "kestrix").string());
    folder.Remember("k", ProtocolKind::NewGeneration);
    EXPECT_TRUE(fs::is_directory(dir / "kestrix"));
    FamilyMemory none("");
    none.Remember("k", ProtocolKind::NewGeneration);
    EXPECT_EQ(none.Recall("k"), std::nullopt);
}

TEST(FamilyMemoryTest, LivesInTheUserStateFolder) {
    struct Case {
        const char* state;
        const char* home;
        std::string path;
    } cases[] = {
        {"/s", "/h", "/s/kestrix/families"},
        {nullptr, "/h", "/h/.local/state/kestrix/families"},
        {"relative", "/h", "/h/.local/state/kestrix/families"},
        {nullptr, nullptr, ""},
    };
    const char* oldState = std::getenv("XDG_STATE_HOME");
    const char* oldHome = std::getenv("HOME");
    const std::string savedState = oldState ? oldState : "", savedHome = oldHome ? oldHome : "";
    for (const auto& c : cases) {
        c.state ? setenv("XDG_STATE_HOME", c.state, 1) : unsetenv("XDG_STATE_HOME");
        c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        // Compared as paths: Windows joins the folders with its own separator.
        EXPECT_EQ(fs::path(FamilyMemory::DefaultPath()), fs::path(c.path));
    }
    oldState ? setenv("XDG_STATE_HOME", savedState.c_str(), 1) : unsetenv("XDG_STATE_HOME");
    oldHome ? setenv("HOME", savedHome.c_str(), 1) : unsetenv("HOME");
}

#ifdef __linux__
// A real USB port is known by its device's serial number, else by its ids and hub port; a
// port-map folder port by its group and name. (Linux: sysfs and port-map links.)
TEST(UsbDeviceKeyTest, NamesTheHandheldNotTheNode) {
    TempDir dir;
    const fs::path sys = dir / "sys";
    auto usbTty = [&](const std::string& tty, const std::string& usbPath, const char* serial) {
        const fs::path usb = sys / "devices" / "pci0" / "usb1" / usbPath;
        const fs::path iface = usb / (usbPath + ":1.0");
        fs::create_directories(iface / "tty" / tty);
        std::ofstream(usb / "idVendor") << "1a2b\n";
        std::ofstream(usb / "idProduct") << "00c4\n";
        if (serial) std::ofstream(usb / "serial") << serial << "\n";
        fs::create_directories(sys / "class" / "tty" / tty);
        fs::create_directory_symlink(iface, sys / "class" / "tty" / tty / "device");
    };
    usbTty("ttyACM0", "1-2", "SN 0042\t");
    usbTty("ttyUSB1", "1-3.4", nullptr);
    platform::PortMap map(sys.string(), (dir / "ports").string());
    using G = platform::PortMap::Group;
    EXPECT_EQ(platform::UsbDeviceKey(map, {G::Cdc, 1, "COM1", "/dev/ttyACM0"}),
              "usb:1a2b:00c4:sn:SN_0042");
    EXPECT_EQ(platform::UsbDeviceKey(map, {G::Vcp, 202, "COM202", "/dev/ttyUSB1"}),
              "usb:1a2b:00c4@1-3.4");
    EXPECT_EQ(platform::UsbDeviceKey(map, {G::Vcp, 12, "COM12", "/dev/pts/9"}), "map:vcp:COM12");
}

// What tells one plugging of a port from the next: udev giving a node its group and mode is no
// new plugging; a USB device enumerated anew, or a port-map link made anew, is.
TEST(ConnectionTest, ChangesWithEachPluggingAndNothingElse) {
    TempDir dir;
    const fs::path sys = dir / "sys", usb = sys / "devices" / "usb1" / "1-2",
                   node = dir / "dev" / "ttyACM0";
    fs::create_directories(usb / "1-2:1.0");
    fs::create_directories(sys / "class" / "tty" / "ttyACM0");
    fs::create_directory_symlink(usb / "1-2:1.0", sys / "class" / "tty" / "ttyACM0" / "device");
    std::ofstream(usb / "idVendor") << "1a2b\n";
    std::ofstream(usb / "busnum") << "1\n";
    std::ofstream(usb / "devnum") << "5\n";
    fs::create_directories(node.parent_path());
    std::ofstream(node.string()).put('\0');
    const fs::path ports = dir / "ports";
    fs::create_directories(ports / "vcp");
    platform::PortMap map(sys.string(), ports.string());
    using G = platform::PortMap::Group;
    const platform::PortMap::Entry real{G::Cdc, 1, "COM1", node.string()};

    const std::string first = platform::ConnectionOf(map, real);
    EXPECT_EQ(platform::ConnectionOf(map, real), first);
    chmod(node.c_str(), 0660);
    EXPECT_EQ(platform::ConnectionOf(map, real), first);
    std::ofstream(usb / "devnum") << "6\n";
    EXPECT_NE(platform::ConnectionOf(map, real), first);

    const fs::path link = ports / "vcp" / "COM12";
    fs::create_symlink(node, link);
    const platform::PortMap::Entry mapped{G::Vcp, 12, "COM12", node.string()};
    const std::string linked = platform::ConnectionOf(map, mapped);
    EXPECT_EQ(platform::ConnectionOf(map, mapped), linked);
    // A hand takes far longer than a tick of the file system's clock to plug a cable in again.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fs::remove(link);
    fs::create_symlink(node, link);
    EXPECT_NE(platform::ConnectionOf(map, mapped), linked);
}
#endif

}  // namespace
}  // namespace kestrix::test
