#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "SimFixtures.h"
#include "core/device/FirstGenProtocol.h"
#include "core/device/STM32Dev.h"
#include "sim/lib/FirstGenDevice.h"

namespace kestrix::test {
namespace {

using namespace std::chrono_literals;

Bytes Image(size_t size) {
    Bytes image(size);
    for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>((i * 31 + i / 256) & 0xFF);
    return image;
}

// The first-generation calling order of an upgrade, as the workflows drive it. Returns the
// step that failed, or "" when the upgrade went through.
std::string Upgrade(CUsbDevInterface& dev, int port, const Bytes& image, const std::string& name) {
    if (!dev.OpenPort(port)) return "open";
    uint8_t ident[32] = {};
    if (!dev.ReadDevIdent(ident)) return "ident";
    if (std::string(reinterpret_cast<char*>(ident)) != name) return "name";
    if (dev.EnterUpgradeMode() != 1) return "enter";
    if (dev.EraseFlash() != 1) return "erase";
    const uint32_t block = static_cast<int32_t>(dev.DevType()) == dev_type::kPq310 ? 1024 : 2048;
    for (uint32_t index = 0, offset = 0; offset < image.size(); ++index, offset += block) {
        uint32_t n = std::min<uint32_t>(block, static_cast<uint32_t>(image.size()) - offset);
        if (dev.WriteFlashBlock(image.data(), n, offset, index) != 0)
            return "block " + std::to_string(index);
    }
    dev.EndUpgrade();
    if (dev.IsPortOpen()) dev.ClosePort();
    return "";
}

class FirstGenFrames : public PortMapFixture {
  protected:
    void SetUp() override {
        PortMapFixture::SetUp();
        script = std::make_shared<ScriptedDevice>();
        Plug(script, 3);
        ASSERT_TRUE(dev.OpenPort(3));
    }
    std::shared_ptr<ScriptedDevice> script;
    CSTM32Dev dev;
};

TEST_F(FirstGenFrames, BlockHeaderAndPacketByteForByte) {
    const Bytes image = Image(8192);
    struct Case {
        uint32_t kind;
        Bytes address;
    } cases[] = {
        {0, {0x00, 0x50, 0x00, 0x08}},  // 0x08004000 + 4096
        {1, {0x00, 0x10, 0x00, 0x00}},  // the offset itself
    };
    for (const auto& c : cases) {
        dev.SetUpdateKind(c.kind);
        script->Push(StatusReply(0x82));
        script->Push(StatusReply(0x84));
        ASSERT_EQ(dev.WriteFlashBlock(image.data(), 2048, 4096, 2), 0) << c.kind;
        auto frames = script->Frames();
        ASSERT_GE(frames.size(), 2u);
        Bytes header = {0xAA, 0x55, 0xC1};
        header.insert(header.end(), c.address.begin(), c.address.end());
        header.insert(header.end(), {0x06, 0x08, 0xFF});
        EXPECT_EQ(frames[frames.size() - 2], header);
        const Bytes& packet = frames.back();
        ASSERT_EQ(packet.size(), 2054u);
        EXPECT_TRUE(std::equal(image.begin() + 4096, image.begin() + 6144, packet.begin()));
        uint32_t sum = std::accumulate(image.begin() + 4096, image.begin() + 6144, 0u);
        EXPECT_EQ(
            packet[2048] | packet[2049] << 8 | packet[2050] << 16 | uint32_t(packet[2051]) << 24,
            sum);
        EXPECT_EQ(packet[2052], 0x02);
        EXPECT_EQ(packet[2053], 0x00);
    }
}

TEST_F(FirstGenFrames, EraseParametersFollowKindAndDevType) {
    struct Case {
        uint32_t kind;
        uint32_t devType;
        Bytes frame;
    } cases[] = {
        {0, 8, {0xAA, 0x55, 0xC2, 0x00, 0x40, 0x00, 0x08, 0x30, 0xFF}},
        {0, 5, {0xAA, 0x55, 0xC2, 0x00, 0x40, 0x00, 0x08, 0xF2, 0xFF}},
        {1, 8, {0xAA, 0x55, 0xC2, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}},
    };
    for (const auto& c : cases) {
        dev.SetUpdateKind(c.kind);
        dev.SetDevType(c.devType);
        script->Push(StatusReply(0x83));
        EXPECT_EQ(dev.EraseFlash(), 1);
        EXPECT_EQ(script->Frames().back(), c.frame);
    }
}

// The unlock frame carries the pattern of the image's kind: one for a whole file, the other for
// anything else. The bytes are the program's default patterns.
TEST_F(FirstGenFrames, UnlockFrameCarriesThePatternOfTheKind) {
    struct Case {
        uint32_t kind;
        Bytes frame;
    } cases[] = {
        {0, {0xAA, 0x55, 0xC0, 0x4B, 0x58, 0x55, 0x50, 0x47, 0xFF}},
        {1, {0xAA, 0x55, 0xC0, 0x4B, 0x58, 0x44, 0x41, 0x54, 0xFF}},
        {5, {0xAA, 0x55, 0xC0, 0x4B, 0x58, 0x44, 0x41, 0x54, 0xFF}},
    };
    for (const auto& c : cases) {
        dev.SetUpdateKind(c.kind);
        script->Push(StatusReply(0x81));
        EXPECT_EQ(dev.EnterUpgradeMode(), 1) << c.kind;
        EXPECT_EQ(script->Frames().back(), c.frame) << c.kind;
    }
    // A site's own patterns, as its catalogue gives them.
    dev.SetUnlockPatterns({{0x01, 0x02, 0x03, 0x04, 0x05}, {0xF6, 0xF7, 0xF8, 0xF9, 0xFA}});
    for (uint32_t kind : {0u, 1u}) {
        dev.SetUpdateKind(kind);
        script->Push(StatusReply(0x81));
        EXPECT_EQ(dev.EnterUpgradeMode(), 1);
        EXPECT_EQ(script->Frames().back(),
                  kind == 0 ? (Bytes{0xAA, 0x55, 0xC0, 0x01, 0x02, 0x03, 0x04, 0x05, 0xFF})
                            : (Bytes{0xAA, 0x55, 0xC0, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFF}));
    }
}

// The loader's reply windows, as its command table gives them. The upgrade tests below show
// each is long enough for a loader that takes its time; these pin the values themselves.
TEST(FirstGenTimeouts, AreThoseOfTheLoader) {
    using std::chrono::milliseconds;
    struct Case {
        const char* what;
        milliseconds value;
        int64_t ms;
    } cases[] = {
        {"erase of a whole file", firstgen::kEraseTimeoutWholeFile, 5000},
        {"erase for any other kind", firstgen::kEraseTimeoutOther, 300000},
        {"data packet", firstgen::kBlockDataTimeout, 10000},
        {"every other reply", firstgen::kReplyTimeout, 2000},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.count(), c.ms) << c.what;
}

TEST_F(FirstGenFrames, StatusRepliesMustBeExactlySixBytes) {
    // A 7-byte reply that otherwise says "erase done" is refused each time.
    for (int i = 0; i < 3; ++i) script->Push(StatusReply(0x83, 7));
    EXPECT_EQ(dev.EraseFlash(), -1);
    EXPECT_EQ(script->Frames().size(), 3u);
}

TEST_F(FirstGenFrames, ASeventhByteAfterAWholeReplyMakesItTooLong) {
    // "Erase done" delivered as 3 + 3 bytes and then one more: refused each time.
    for (int i = 0; i < 3; ++i) script->Push(StatusReply(0x83, 7), {3, 6}, 5);
    EXPECT_EQ(dev.EraseFlash(), -1);
    EXPECT_EQ(script->Frames().size(), 3u);
    // The same six bytes without the seventh are the reply.
    script->Push(StatusReply(0x83), {3}, 5);
    EXPECT_EQ(dev.EraseFlash(), 1);
}

TEST_F(FirstGenFrames, ANameCutInTwoIsReadWhole) {
    script->Push({'R', 'K', '1', '2', '0'}, {2}, 5);
    std::string name;
    EXPECT_EQ(dev.ReadDevName(name), 1);
    EXPECT_EQ(name, "RK120");
    // A shorter name ends when the line goes quiet.
    script->Push({'R', 'K', '9'}, {1}, 5);
    EXPECT_EQ(dev.ReadDevName(name), 1);
    EXPECT_EQ(name, "RK9");
}

TEST_F(FirstGenFrames, ThreeWrongStatusesFail) {
    const Bytes image = Image(64);
    for (int i = 0; i < 3; ++i) script->Push(StatusReply(0x81));  // not the header's 0x82
    EXPECT_EQ(dev.WriteFlashBlock(image.data(), 64, 0, 0), -1);
    for (int i = 0; i < 3; ++i) script->Push(StatusReply(0x84));  // not 0x80
    EXPECT_FALSE(dev.WriteDataBlock(image.data(), 16));
    for (int i = 0; i < 3; ++i) script->Push(StatusReply(0x83));
    EXPECT_EQ(dev.EnterUpgradeMode(), -1);
}

TEST_F(FirstGenFrames, ShortFramesHaveNoEndByteOnlyForTheName) {
    script->Push({'R', 'K', '1', '1', '0'});
    std::string name;
    EXPECT_EQ(dev.ReadDevName(name), 1);
    EXPECT_EQ(name, "RK110");
    EXPECT_EQ(script->Frames().back(), (Bytes{0xAA, 0x55, 0xC9}));

    script->Push(StatusReply(0x00));
    EXPECT_TRUE(dev.EndUpgrade());
    EXPECT_EQ(script->Frames().back(), (Bytes{0xAA, 0x55, 0xC3, 0xFF}));

    script->Push(StatusReply(0xE0));
    uint8_t data[2048];
    uint32_t length = 0;
    EXPECT_TRUE(dev.ReadDataBlock(data, length));
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(Bytes(data, data + 4), (Bytes{0, 0, 0, 0}));
}

TEST_F(FirstGenFrames, CancelWhileWaitingForEitherReply) {
    const Bytes image = Image(256);
    for (bool headerAnswered : {false, true}) {
        if (headerAnswered) script->Push(StatusReply(0x82));
        script->Push({});  // then silence
        std::thread canceller([&] {
            std::this_thread::sleep_for(100ms);
            dev.CancelRequested.Cancel();
        });
        EXPECT_EQ(dev.WriteFlashBlock(image.data(), 256, 0, 0), 1) << headerAnswered;
        canceller.join();
        dev.CancelRequested = CancelToken();  // another run
    }
    dev.CancelRequested.Cancel();
    std::string name;
    EXPECT_EQ(dev.ReadDevName(name), -1);  // seen at the start of an attempt
    EXPECT_EQ(dev.EnterUpgradeMode(), 0);
}

class FirstGenUpgrade : public PortMapFixture {};

TEST_F(FirstGenUpgrade, MultiBlockImageIsStoredExactly) {
    struct Case {
        uint32_t devType;
        size_t size;
    } cases[] = {{8, 4097}, {5, 10000}};
    for (const auto& c : cases) {
        auto sim = std::make_shared<sim::FirstGenDevice>(sim::FirstGenDevice::Options{"RK110", 0});
        Plug(sim, 3);
        CSTM32Dev dev;
        dev.SetDevType(c.devType);
        const Bytes image = Image(c.size);
        EXPECT_EQ(Upgrade(dev, 3, image, "RK110"), "");
        EXPECT_EQ(sim->Flash(), image);
        EXPECT_TRUE(sim->UpgradeEnded());
        links_.back()->Stop();
    }
}

// A USB serial bridge hands a reply over in pieces. Fails on the first-read-wins receive: the
// first piece is taken for a bad reply, and the rest is then paired with the next request.
TEST_F(FirstGenUpgrade, AReplyCutAnywhereIsGatheredWhole) {
    const int blocks = 16;  // 32 KiB
    struct Case {
        const char* what;
        std::string faults;
    } cases[] = {
        {"every block's data reply as 3 + 3 bytes, 5 ms apart",
         SplitEach("data", blocks, 5, [](int) { return 3; })},
        {"the header reply cut at each byte in turn",
         SplitEach("C1", 5, 5, [](int i) { return i + 1; })},
        {"the data reply cut at each byte in turn",
         SplitEach("data", 5, 5, [](int i) { return i + 1; })},
        {"unlock, erase and name replies cut", "split:C0@0=5/2,split:C2@0=5/4,split:C9@0=5/2"},
        {"every reply in two pieces, 20 ms apart", "split-all"},
    };
    int number = 3;
    for (const auto& c : cases) {
        auto sim = std::make_shared<sim::FirstGenDevice>(sim::FirstGenDevice::Options{"RK110", 0},
                                                         ParseFaults(c.faults));
        auto& link = Plug(sim, number);
        CSTM32Dev dev;
        const Bytes image = Image(blocks * 2048 - 100);
        EXPECT_EQ(Upgrade(dev, number, image, "RK110"), "") << c.what;
        EXPECT_EQ(sim->Flash(), image) << c.what;
        link.Stop();
        ++number;
    }
}

// A loader takes seconds to erase, longer for a data image than for the application area, and
// a while to store a block; each is answered once, within the wait the loader's table gives.
// Fails when a wait is cut (the whole-file erase to 0.5 s, a data-image erase to the
// whole-file wait, the data packet's to the 2 s of other replies): the host gives up or sends
// the command again. The cases run side by side, so the test takes as long as its longest.
TEST_F(FirstGenUpgrade, SlowEraseAndSlowBlockAreWaitedFor) {
    struct Case {
        const char* what;
        uint32_t kind;
        int eraseMs;
        int dataEraseMs;
        const char* faults;
    } cases[] = {
        {"whole-file erase of 2.5 s", 0, 2500, 0, ""},
        {"data-image erase of 5.5 s", 1, 0, 5500, ""},
        {"block stored after 2.5 s", 0, 0, 0, "delay:data@1=2500"},
    };
    struct Run {
        std::shared_ptr<sim::FirstGenDevice> sim;
        std::string result;
        Bytes image;
    };
    std::vector<Run> runs;
    int number = 3;
    for (const auto& c : cases) {
        sim::FirstGenDevice::Options options{"RK110", c.eraseMs, c.dataEraseMs};
        auto device = std::make_shared<sim::FirstGenDevice>(options, ParseFaults(c.faults));
        Plug(device, number++);
        runs.push_back({device, "", Image(3 * 2048 + 5)});
    }
    std::vector<std::thread> threads;
    for (size_t i = 0; i < runs.size(); ++i) {
        threads.emplace_back([&, i] {
            CSTM32Dev dev;
            dev.SetUpdateKind(cases[i].kind);
            runs[i].result = Upgrade(dev, 3 + static_cast<int>(i), runs[i].image, "RK110");
        });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(runs[i].result, "");
        EXPECT_EQ(runs[i].sim->ErasesAnswered(), 1) << "the erase was sent again";
        EXPECT_EQ(runs[i].sim->BlocksStored(), 4);
    }
}

TEST_F(FirstGenUpgrade, RetryRecoversDroppedAndDamagedReplies) {
    sim::Faults faults;
    std::string error;
    ASSERT_TRUE(
        sim::Faults::Parse("drop:data@1,wrong:C1@2,split:C0@0,delay:C2@0=300", faults, &error))
        << error;
    auto sim =
        std::make_shared<sim::FirstGenDevice>(sim::FirstGenDevice::Options{"RK110", 0}, faults);
    Plug(sim, 6);
    CSTM32Dev dev;
    const Bytes image = Image(5 * 2048 + 17);
    EXPECT_EQ(Upgrade(dev, 6, image, "RK110"), "");
    EXPECT_EQ(sim->Flash(), image);
}

TEST_F(FirstGenUpgrade, UnplugMidTransferFailsCleanly) {
    sim::Faults faults;
    faults.unplugAfterBlock = 1;
    auto sim =
        std::make_shared<sim::FirstGenDevice>(sim::FirstGenDevice::Options{"RK110", 0}, faults);
    Plug(sim, 4);
    CSTM32Dev dev;
    EXPECT_EQ(Upgrade(dev, 4, Image(4 * 2048), "RK110"), "block 2");
    EXPECT_EQ(sim->BlocksStored(), 2);
    EXPECT_TRUE(dev.ClosePort());
    EXPECT_FALSE(dev.OpenPort(4));  // the port has gone from the map
}

TEST_F(FirstGenUpgrade, FindDeviceOpensTheFirstCdcPortThatOpens) {
    Plug(std::make_shared<sim::FirstGenDevice>(sim::FirstGenDevice::Options{"RK110", 0}), 12,
         platform::PortMap::Group::Vcp);
    CSTM32Dev dev;
    EXPECT_EQ(dev.FindDevice(""), 1);  // VCP ports are not scanned
    Plug(std::make_shared<sim::FirstGenDevice>(sim::FirstGenDevice::Options{"RK120", 0}), 5);
    EXPECT_EQ(dev.FindDevice(""), 0);
    EXPECT_TRUE(dev.IsPortOpen());
    std::string name;
    EXPECT_EQ(dev.ReadDevName(name), 1);
    EXPECT_EQ(name, "RK120");
}

}  // namespace
}  // namespace kestrix::test
