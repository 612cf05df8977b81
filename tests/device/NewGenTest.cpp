/*
 * Drives the new-generation device object against scripted and simulated handhelds, and checks
 * both what it sends and how it reads replies. The NewGenFrames fixture puts a FrameScript behind
 * COM3. The script records every host frame and answers from a queue that the test fills with Push
 * before each call, so tests can compare recorded frames byte for byte. NewGenFind and
 * NewGenUpgrade plug sim::NewGenDevice loaders, optionally with parsed faults, and check the port
 * search, whole upgrades through UpgradeNewGen, and recovery from dropped, split or refused
 * replies. One standalone test feeds NewGenFrameReader directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "NewGenUpgrade.h"
#include "SimFixtures.h"
#include "core/device/NewGenProtocol.h"
#include "core/device/ProductFactory.h"
#include "core/device/ReplyFraming.h"
#include "core/device/STM32DevKora.h"
#include "core/device/STM32DevNew.h"
#include "sim/lib/NewGenDevice.h"
#include "sim/lib/ProgrammerDevice.h"

namespace kestrix::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Acknowledgement that echoes `command` with the given status. Tests take the command from byte 5
// of the frame they expect, so the scripted reply echoes exactly what the device object waits for.
Bytes Ack(uint8_t command, uint8_t status = newgen::kStatusAccepted) {
    return newgen::ReplyFrame(status, command);
}

// The device object with its primitives in reach of the tests.
class NewGenProbe : public CSTM32DevNew {
  public:
    using CSTM32DevNew::IsAck;
    using CSTM32DevNew::ReceiveFrame;
    using CSTM32DevNew::SendBytes;
};

// A simulated loader that identifies itself with `ident`, with `faults` worked into its replies.
std::shared_ptr<sim::NewGenDevice> Loader(const std::string& ident, sim::Faults faults = {}) {
    sim::NewGenDevice::Options options;
    options.ident = ident;
    return std::make_shared<sim::NewGenDevice>(options, faults);
}

// Answers each frame from the host, framed by its own length field, with the next reply of its
// script (an empty reply answers nothing; so does an empty script), and keeps the frames.
class FrameScript : public sim::SimDevice {
  public:
    // Splits the byte stream into frames by the little-endian length field plus the fixed
    // overhead. A frame cut across several writes is kept until it is whole, several frames in one
    // write are taken apart, and each whole frame uses up one scripted reply. Example: a frame
    // whose length field reads 5 is taken once 5 + kFrameOverhead bytes are in.
    void Feed(const uint8_t* data, size_t size, sim::DeviceLink& link) override {
        std::vector<Bytes> replies;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.insert(pending_.end(), data, data + size);
            // Until the length field has arrived the frame's size is unknown, so shorter input
            // waits for more bytes.
            while (pending_.size() >= newgen::kPayloadOffset) {
                const size_t total =
                    newgen::Le16(pending_.data() + newgen::kLengthOffset) + newgen::kFrameOverhead;
                if (pending_.size() < total) break;
                frames_.emplace_back(pending_.begin(), pending_.begin() + static_cast<long>(total));
                pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(total));
                // With no script left the frame is still recorded but goes unanswered, which is
                // how tests make the handheld silent.
                if (script_.empty()) continue;
                replies.push_back(std::move(script_.front()));
                script_.pop_front();
            }
        }
        // Sent after the lock is released. An empty scripted reply uses up its turn but sends
        // nothing.
        for (const Bytes& reply : replies)
            if (!reply.empty()) link.Send(reply.data(), reply.size());
    }
    // Queues the reply to the next whole frame. Tests push before the call that sends that frame,
    // since Feed takes from the queue as frames arrive.
    void Push(Bytes reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        script_.push_back(std::move(reply));
    }
    // Returns a copy, so a test can read it while Feed keeps appending from the link's side.
    std::vector<Bytes> Frames() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }

  private:
    // Guards the script, the pending bytes and the frames, which Feed and the test thread touch at
    // the same time.
    mutable std::mutex mutex_;
    std::deque<Bytes> script_;
    Bytes pending_;
    std::vector<Bytes> frames_;
};

class NewGenFrames : public PortMapFixture {
  protected:
    // The device object opens COM3 directly, without a search, so every test here starts talking
    // to the script at once.
    void SetUp() override {
        PortMapFixture::SetUp();
        script = std::make_shared<FrameScript>();
        Plug(script, 3);
        ASSERT_TRUE(dev.OpenPort(3));
    }
    // Region record `record` of the device object's table gets `base`.
    void SetRegionBase(size_t record, uint32_t base) {
        std::vector<uint8_t> le;
        newgen::PutLe32(le, base);
        // Only the first four bytes of the record, the base, are written; the rest of the record
        // keeps what the device object holds.
        std::memcpy(dev.RegionTable() + record * kRegionRecordSize, le.data(), 4);
    }
    std::shared_ptr<FrameScript> script;
    NewGenProbe dev;
};

TEST_F(NewGenFrames, FramesByteForByte) {
    struct Case {
        const char* what;
        std::function<int()> run;
        int result;
        Bytes frame;
    } cases[] = {
        {"switch",
         [&] { return dev.SwitchToLoader(); },
         0,
         {0xAA, 0x55, 0x00, 0x01, 0x00, 0x30, 0x31, 0x00, 0x00, 0x00, 0x0D, 0x0A}},
        {"wait ready",
         [&] { return dev.WaitLoaderReady(); },
         0,
         {0xAA, 0x55, 0x00, 0x01, 0x00, 0x10, 0x11, 0x00, 0x00, 0x00, 0x0D, 0x0A}},
        {"restart 200",
         [&] { return dev.RestartToLoader(200); },
         0,
         {0xAA, 0x55, 0x00, 0x05, 0x00, 0x21, 0xC8, 0x00, 0x00, 0x00, 0xEE, 0x00, 0x00, 0x00, 0x0D,
          0x0A}},
        {"erase whole file",
         [&] { return dev.EraseFlash(); },
         0,
         {0xAA, 0x55, 0x00, 0x05, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x00, 0x2F, 0x00, 0x00, 0x00, 0x0D,
          0x0A}},
        {"end whole file",
         [&] { return dev.EndUpgrade() ? 0 : 1; },
         0,
         {0xAA, 0x55, 0x00, 0x05, 0x00, 0x2D, 0x00, 0x00, 0x00, 0x00, 0x32, 0x00, 0x00, 0x00, 0x0D,
          0x0A}},
    };
    // The pushed acknowledgement echoes byte 5 of the expected frame, the command byte, so each
    // call sees its own command accepted. The frame it sent is the last one recorded.
    for (const auto& c : cases) {
        script->Push(Ack(c.frame[5]));
        EXPECT_EQ(c.run(), c.result) << c.what;
        EXPECT_EQ(script->Frames().back(), c.frame) << c.what;
    }
}

TEST_F(NewGenFrames, TimeStampIsTheLocalTimeInNineteenCharacters) {
    script->Push(Ack(newgen::kCmdTimeStamp));
    EXPECT_TRUE(dev.SendTimeStamp());
    const Bytes frame = script->Frames().back();
    // The payload is one command byte plus 19 characters, which gives the length field of 20 at
    // byte 3.
    ASSERT_EQ(frame.size(), 20u + newgen::kFrameOverhead);
    EXPECT_EQ(frame[3], 20);
    // Text starts at byte 6, after the command at byte 5. Dashes at 4, 7, 10, 13 and 16 leave a
    // group of four digits followed by five groups of two.
    const std::string text(frame.begin() + 6, frame.begin() + 25);
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 4 || i == 7 || i == 10 || i == 13 || i == 16)
            EXPECT_EQ(text[i], '-') << text;
        else
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[i]))) << text;
    }
}

TEST_F(NewGenFrames, EraseAcceptedGivesZeroRefusedGivesOne) {
    // EraseFlash gives 0 for an accepted erase and 1 for a refused one. Both are answers, so each
    // erase sends exactly one frame.
    script->Push(Ack(newgen::kCmdErase));
    EXPECT_EQ(dev.EraseFlash(), 0);
    script->Push(Ack(newgen::kCmdErase, 0x81));
    EXPECT_EQ(dev.EraseFlash(), 1);
    // A refusal is an answer: it is not tried again.
    EXPECT_EQ(script->Frames().size(), 2u);
}

TEST_F(NewGenFrames, BlockTargetAddressFollowsUpdateKind) {
    const Bytes image = PatternImage(8192);
    // Records 0 and 1 get different bases so the frame shows which one the kind picked. Kind 3
    // takes record 1: 0x08100000 + 4096 = 0x08101000, sent little-endian as 00 10 10 08.
    SetRegionBase(0, 0x08020000);
    SetRegionBase(1, 0x08100000);
    struct Case {
        uint32_t kind;
        uint32_t offset;
        uint32_t index;
        Bytes head;  // address, then index
    } cases[] = {
        {3, 4096, 2, {0x00, 0x10, 0x10, 0x08, 0x02, 0x00}},  // region record 1 + 4096
        {0, 0, 0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {0, 4096, 2, {0x00, 0x00, 0x00, 0x00, 0x02, 0x00}},  // the index alone tells the place
        {1, 6144, 3, {0x00, 0x00, 0x00, 0x00, 0x03, 0x00}},
    };
    for (const auto& c : cases) {
        dev.SetUpdateKind(c.kind);
        script->Push(Ack(newgen::kCmdWriteBlock));
        ASSERT_EQ(dev.WriteFlashBlock(image.data(), 2048, c.offset, c.index), 0);
        const Bytes frame = script->Frames().back();
        // 2048 data bytes plus 20: 11 bytes of frame overhead and the 9 bytes the length field
        // counts besides the data.
        ASSERT_EQ(frame.size(), 2048u + 20);
        // The length counts the command byte, the 4-byte address, the 2-byte index, the data and
        // the 2-byte block sum: 1 + 4 + 2 + 2048 + 2 = 2048 + 9.
        EXPECT_EQ(frame[3] | frame[4] << 8, 2048 + 9);
        EXPECT_EQ(frame[5], newgen::kCmdWriteBlock);
        EXPECT_EQ(Bytes(frame.begin() + 6, frame.begin() + 12), c.head)
            << c.kind << " " << c.offset;
        // Data starts at byte 12 and is taken from the image at `offset`. The 16-bit block sum
        // follows it at bytes 2060 and 2061.
        EXPECT_TRUE(std::equal(image.begin() + c.offset, image.begin() + c.offset + 2048,
                               frame.begin() + 12));
        const uint16_t sum = newgen::BlockSum16(image.data() + c.offset, 2048);
        EXPECT_EQ(frame[2060] | frame[2061] << 8, sum);
    }
}

TEST_F(NewGenFrames, CheckImageSendsRegionTagAndTheValueSixteenBeforeTheEnd) {
    Bytes image = PatternImage(5000);
    const Bytes value = {0x12, 0x34, 0x56, 0x78};
    // The check value is the four bytes that start 16 before the image's end.
    std::copy(value.begin(), value.end(), image.end() - 16);
    SetRegionBase(0, 0x08020000);
    struct Case {
        uint32_t kind;
        Bytes tag;
    } cases[] = {{2, {'I', 'D', '1', '|'}}, {8, {'I', 'D', '7', '|'}}, {0, {0, 0, 0, 0}}};
    for (const auto& c : cases) {
        dev.SetUpdateKind(c.kind);
        script->Push(Ack(newgen::kCmdCheckImage));
        EXPECT_EQ(dev.CheckImage(image.data(), static_cast<uint32_t>(image.size())), 0);
        const Bytes frame = script->Frames().back();
        // A payload of 9 bytes: the command byte, a 4-byte region tag and the 4-byte check value.
        ASSERT_EQ(frame.size(), 9u + newgen::kFrameOverhead);
        EXPECT_EQ(Bytes(frame.begin() + 6, frame.begin() + 10), c.tag) << c.kind;
        EXPECT_EQ(Bytes(frame.begin() + 10, frame.begin() + 14), value);
    }
    // An image too short to hold a check value is refused before anything is sent.
    const size_t sent = script->Frames().size();
    // Fifteen bytes cannot hold a value that starts 16 before the end, so -1 comes back and no
    // frame is sent.
    EXPECT_EQ(dev.CheckImage(image.data(), 15), -1);
    EXPECT_EQ(script->Frames().size(), sent);
}

TEST_F(NewGenFrames, IsAckTellsAcknowledgementRefusalAndData) {
    Bytes refusal = Ack(0x2A, 0x81);
    uint8_t status = 0;
    // A refused acknowledgement is not an ack, and its status comes back through the pointer.
    EXPECT_FALSE(NewGenProbe::IsAck(refusal.data(), 13, &status));
    EXPECT_EQ(status, 0x81);
    Bytes ack = Ack(0x2A);
    EXPECT_TRUE(NewGenProbe::IsAck(ack.data(), 13, nullptr));
    // One byte short of the 13-byte acknowledgement fails, so the length is checked and not only
    // the header.
    EXPECT_FALSE(NewGenProbe::IsAck(ack.data(), 12, nullptr));
    // A reply that carries data counts as an answer whatever its status byte holds, even 0x81,
    // which is refused on a plain acknowledgement above.
    Bytes data = newgen::ReplyFrame(0x81, 0x11, {'P', 'Q'});  // any data-bearing reply
    EXPECT_TRUE(NewGenProbe::IsAck(data.data(), static_cast<int>(data.size()), nullptr));
}

TEST_F(NewGenFrames, ReceiveFrameGivesUpAtOnceOnAWrongEcho) {
    // The header claims a long frame; only the echo can end the wait early.
    Bytes reply = newgen::ReplyFrame(newgen::kStatusAccepted, 0x2B, Bytes(200, 0));
    // Cut to 13 bytes, the frame never delivers the 200 payload bytes its header claims. A reader
    // that ignored the echo would wait the full 60 seconds.
    reply.resize(13);
    script->Push(reply);
    const Bytes ping = newgen::BuildFrame({0x2A, 0, 0, 0, 0});
    // SendBytes gives 1 when the frame went out.
    ASSERT_EQ(dev.SendBytes(ping.data(), static_cast<uint32_t>(ping.size())), 1);
    uint8_t buffer[newgen::kReplyBufferSize];
    const auto start = Clock::now();
    EXPECT_EQ(dev.ReceiveFrame(buffer, 0x2A, 60000), -1);
    // Staying far under the 60-second limit shows that the wrong echo, 0x2B for an expected 0x2A,
    // ended the wait.
    EXPECT_LT(Clock::now() - start, 30s);
}

TEST_F(NewGenFrames, CancelEndsTheWaitWithTheCancelledResult) {
    const Bytes image = PatternImage(256);
    // The cancelled result differs by call. ReceiveFrame gives 0, EraseFlash and WaitLoaderReady
    // give 1, and WriteFlashBlock gives -1 once its frame is out but 1 when the cancel comes
    // before sending.
    struct Case {
        const char* what;
        std::function<int()> run;
        int cancelled;
    } cases[] = {
        {"receive",
         [&] {
             uint8_t buffer[newgen::kReplyBufferSize];
             return dev.ReceiveFrame(buffer, 0x2A, 60000);
         },
         0},
        {"erase", [&] { return dev.EraseFlash(); }, 1},
        {"block", [&] { return dev.WriteFlashBlock(image.data(), 256, 0, 0); }, -1},
        {"wait ready", [&] { return dev.WaitLoaderReady(); }, 1},
    };
    for (const auto& c : cases) {  // the script is empty: nothing answers
        const auto start = Clock::now();
        std::thread canceller([&] {
            std::this_thread::sleep_for(100ms);
            // The cancel lands after 100 ms, while the call waits on a reply that never comes.
            dev.CancelRequested.Cancel();
        });
        EXPECT_EQ(c.run(), c.cancelled) << c.what;
        canceller.join();
        EXPECT_LT(Clock::now() - start, 30s) << c.what;
        // A fresh token is needed, since a cancel stays set and would end the next case before it
        // sends anything.
        dev.CancelRequested = CancelToken();  // another run
    }
    // Seen before the first send: nothing goes out.
    const size_t sent = script->Frames().size();
    dev.CancelRequested.Cancel();
    EXPECT_EQ(dev.EraseFlash(), 1);
    EXPECT_EQ(dev.WriteFlashBlock(image.data(), 256, 0, 0), 1);
    EXPECT_EQ(dev.CheckImage(image.data(), 256), 1);
    EXPECT_EQ(script->Frames().size(), sent);
    // The end of an upgrade still goes out after a cancel, which stays set.
    script->Push(Ack(newgen::kCmdEndUpgrade));
    EXPECT_TRUE(dev.EndUpgrade());
    EXPECT_TRUE(dev.CancelRequested.IsCancelled());
}

// The end of an upgrade sets aside a cancel made before it, not one made while it goes out:
// that one breaks it off in its first attempt, where the loader stays silent.
TEST_F(NewGenFrames, ACancelWhileTheEndGoesOutBreaksItOff) {
    dev.CancelRequested.Cancel();
    const size_t before = script->Frames().size();
    std::thread canceller([&] {
        while (script->Frames().size() == before) std::this_thread::sleep_for(5ms);
        dev.CancelRequested.Cancel();
    });
    EXPECT_FALSE(dev.EndUpgrade());
    canceller.join();
    EXPECT_EQ(script->Frames().size(), before + 1);  // not tried again
}

TEST_F(NewGenFrames, SwitchToLoaderTriesTwice) {
    // With nothing scripted, both attempts go unanswered: two frames, then -1.
    EXPECT_EQ(dev.SwitchToLoader(), -1);
    EXPECT_EQ(script->Frames().size(), 2u);
    // A refusal also gives -1.
    script->Push(Ack(newgen::kCmdSwitchToLoader, 0x87));
    EXPECT_EQ(dev.SwitchToLoader(), -1);
}

TEST_F(NewGenFrames, ReadIdTableMapsPiecesToTheirSlots) {
    // Pieces are split at "|" and then at "-", and the text goes to a slot chosen by the tag. Here
    // ID1 lands in slot 0, ID3 in slot 4 and ID7 in slot 6.
    const std::string text = "ID3-A|ID1-B|XX-C|ID7";
    script->Push(newgen::ReplyFrame(newgen::kStatusAccepted, newgen::kCmdReadIdTable,
                                    Bytes(text.begin(), text.end())));
    std::array<std::string, 7> texts;
    // A slot that no piece names keeps its earlier value, so the table is filled in, not cleared.
    texts[1] = "kept";
    EXPECT_TRUE(dev.ReadIdTable(texts));
    EXPECT_EQ(texts[0], "B");
    EXPECT_EQ(texts[4], "A");
    EXPECT_EQ(texts[6], "ID7");  // a piece without "-" is stored whole
    EXPECT_EQ(texts[1], "kept");
}

TEST_F(NewGenFrames, ReadDevNameResults) {
    struct Case {
        Bytes reply;
        int result;
        std::string name;
    } cases[] = {
        {newgen::ReplyFrame(0x80, 0x11, {'P', 'Q', '3', '7', '0', 0, 'x'}), 1, "PQ370"},
        {Ack(0x11, 0x85), 0x85, ""},
        {Ack(0x11, 0x01), -1, ""},  // a status that would read as "name read"
        // 12 bytes: a one-byte payload whose sum happens to echo the command
        {{0xAA, 0x55, 0x00, 0x01, 0x00, 0x10, 0x11, 0x00, 0x00, 0x00, 0x0D, 0x0A}, -2, ""},
    };
    // The name starts as "old" each time and every case expects it replaced, so a failed read also
    // clears it. The name in a data reply ends at its first zero byte, so the trailing 'x' is
    // dropped.
    for (const auto& c : cases) {
        script->Push(c.reply);
        std::string name = "old";
        EXPECT_EQ(dev.ReadDevName(name), c.result);
        EXPECT_EQ(name, c.name);
    }
}

TEST(ProductFactory, MakesTheNewGenerationVariants) {
    auto newGen = CProductFactory::Create(ProtocolKind::NewGeneration);
    EXPECT_NE(dynamic_cast<CSTM32DevNew*>(newGen.get()), nullptr);
    EXPECT_EQ(dynamic_cast<CSTM32DevKora*>(newGen.get()), nullptr);
    EXPECT_NE(dynamic_cast<CSTM32DevKora*>(CProductFactory::Create(ProtocolKind::Programmer).get()),
              nullptr);
}

class NewGenFind : public PortMapFixture {};

TEST_F(NewGenFind, MatchingRules) {
    struct Case {
        const char* wanted;
        const char* ident;
        int result;
    } cases[] = {
        {"PQ380", "PQ370|1", 0},                           // a PQ370 loader serves a wanted PQ380
        {"pq370", "PQ370|1", 0},                           // names compare ignoring case
        {"PQ370", "PQ380|1", 2},                           // but not the other way round
        {"PQ37", "PQ370|1", 2},  {"KORA", "XKORA9|1", 0},  // "KORA" takes any programmer
        {"KORA", "kora1|1", 2},                            // ... spelt in capitals
    };
    // Each case gets its own COM number, starting at 3. Its loader is stopped afterwards so that
    // later searches meet only the new one.
    int number = 3;
    for (const auto& c : cases) {
        Plug(Loader(c.ident), number);
        CSTM32DevNew dev;
        EXPECT_EQ(dev.FindDevice(c.wanted), c.result) << c.wanted << " " << c.ident;
        if (c.result == 0) {
            // The name kept is the one asked for, not the loader's: a PQ380 search served by a
            // PQ370 loader records PQ380.
            EXPECT_EQ(dev.DevName(), c.wanted);
            EXPECT_EQ(dev.PortNumber(), number);
            EXPECT_TRUE(dev.IsPortOpen());
        }
        links_.back()->Stop();
        ++number;
    }
}

TEST_F(NewGenFind, EveryPortIsTriedBeforeAnotherModelIsReported) {
    auto& first = Plug(Loader("RK200|1"), 3);
    auto& second = Plug(Loader("VN100|1"), 4);
    auto& third = Plug(Loader("RK300|1"), 12, platform::PortMap::Group::Vcp);
    CSTM32DevNew dev;
    // 2 means loaders answered with other models. The search still goes through every port first,
    // and FoundPorts lists 3, 4 and 12 in order, across both groups.
    EXPECT_EQ(dev.FindDevice("PQ370"), 2);
    EXPECT_EQ(dev.FoundPorts(), (std::vector<int32_t>{3, 4, 12}));
    for (auto* link : {&first, &second, &third})
        EXPECT_GT(link->BytesFromHost(), 0u) << link->ComName();
    // After a search that found only other models, no port stays open and no name is kept.
    EXPECT_FALSE(dev.IsPortOpen());
    EXPECT_EQ(dev.DevName(), "");

    // The last of them answers with the wanted model.
    third.Stop();
    Plug(Loader("PQ370|1"), 12, platform::PortMap::Group::Vcp);
    EXPECT_EQ(dev.FindDevice("PQ370"), 0);
    EXPECT_EQ(dev.PortNumber(), 12);
}

TEST_F(NewGenFind, WantedProgrammerStopsAtTheFirstOtherModel) {
    Plug(Loader("RK200|1"), 3);
    auto& programmer = Plug(Loader("KORA002|1"), 4);
    CSTM32DevNew dev;
    // A wanted programmer is the exception: the first other model, RK200 on COM3, ends the search
    // with 2, and the programmer on COM4 never receives a byte.
    EXPECT_EQ(dev.FindDevice("KORA"), 2);
    EXPECT_EQ(programmer.BytesFromHost(), 0u);
    EXPECT_TRUE(dev.IsPortOpen());  // left open on the device that answered
}

TEST_F(NewGenFind, NoPortsMeansNothingAnswered) {
    CSTM32DevNew dev;
    // 1 means nothing answered at all, which is kept apart from 2 for a wrong model.
    EXPECT_EQ(dev.FindDevice("PQ370"), 1);
}

// Also after reconnects that found nothing: fails when such a try forgets the name, so that
// every later one searches for an empty name.
TEST_F(NewGenFind, AClosedPortIsFoundAgainByName) {
    for (bool nobodyFirst : {false, true}) {
        auto& old = Plug(Loader("PQ370|1"), 3);
        CSTM32DevNew dev;
        ASSERT_EQ(dev.FindDevice("PQ370"), 0);
        dev.ClosePort();
        // The handheld comes back elsewhere, as after a restart into another USB personality.
        old.Stop();
        // SendTimeStamp on a closed port searches again for the kept name. With COM3 stopped it
        // finds nothing and fails, yet DevName still reads PQ370.
        if (nobodyFirst) {
            EXPECT_FALSE(dev.SendTimeStamp());  // nobody there: every reconnect finds nothing
            EXPECT_EQ(dev.DevName(), "PQ370");
        }
        auto sim = Loader("PQ370|2");
        auto& back = Plug(sim, 7);
        // This time the search finds the handheld on COM7 under another ident and sends the time
        // stamp there.
        EXPECT_TRUE(dev.SendTimeStamp()) << nobodyFirst;
        EXPECT_EQ(dev.PortNumber(), 7);
        EXPECT_FALSE(sim->TimeStamp().empty());
        back.Stop();
    }
}

class NewGenUpgrade : public PortMapFixture {};

TEST_F(NewGenUpgrade, ImageIsStoredExactlyWhereUpdateKindAimsIt) {
    struct Case {
        uint32_t kind;
        uint32_t devType;
        size_t size;
        uint32_t erasedBase;
    } cases[] = {
        {3, 5, 5 * 2048 + 100, sim::NewGenDevice::DefaultRegions()[1].base},  // region 2
        {0, 8, 3 * 1024 + 1, 0},                                              // whole file
    };
    // Each case uses a fresh simulator on a new COM number, so the flash contents and the erase
    // base belong to this upgrade alone.
    int number = 3;
    for (const auto& c : cases) {
        auto sim = Loader("PQ370|1");
        Plug(sim, number);
        CSTM32DevNew dev;
        dev.SetUpdateKind(c.kind);
        dev.SetDevType(c.devType);
        // Both sizes leave a short tail (100 bytes and 1 byte) that must be stored like the rest
        // of the image.
        const Bytes image = PatternImage(c.size);
        // UpgradeNewGen gives the empty string on success and otherwise the name of the failed
        // step, as the refusal cases show.
        EXPECT_EQ(UpgradeNewGen(dev, number, image), "") << c.kind;
        EXPECT_EQ(sim->Flash(), image);
        EXPECT_EQ(sim->ErasedBase(), c.erasedBase);
        EXPECT_TRUE(sim->ImageChecked());
        EXPECT_TRUE(sim->UpgradeEnded());
        EXPECT_FALSE(sim->TimeStamp().empty());
        links_.back()->Stop();
        ++number;
    }
}

TEST_F(NewGenUpgrade, RetriesRecoverDroppedAndDamagedReplies) {
    sim::Faults faults;
    std::string error;
    // The faults drop, split and delay replies at chosen points. The device object's retries must
    // still leave the flash equal to the image.
    ASSERT_TRUE(sim::Faults::Parse("drop:2C@1,split:1A@0,delay:2C@3=300,drop:24@0,split-all",
                                   faults, &error))
        << error;
    auto sim = Loader("PQ370|1", faults);
    Plug(sim, 5);
    CSTM32DevNew dev;
    dev.SetUpdateKind(2);
    // Six full 2048-byte blocks and a 17-byte tail.
    const Bytes image = PatternImage(6 * 2048 + 17);
    EXPECT_EQ(UpgradeNewGen(dev, 5, image), "");
    EXPECT_EQ(sim->Flash(), image);
}

TEST_F(NewGenUpgrade, RefusalsEndTheStepAtOnce) {
    struct Case {
        const char* faults;
        std::string failedStep;
        int frames;  // what the host sent in all: no refused frame is sent again
    } cases[] = {
        {"refuse:2C@2=84", "block 2", 3 + 3},
        {"refuse:2A@0=83", "erase", 3},
        {"refuse:15@0=85", "check", 3 + 4 + 1},
        {"wrong:2D@0", "end", 3 + 4 + 2},
    };
    // The frame counts read as follows: three frames up to and including the erase (a refused
    // erase gives exactly 3), one per block for the four 2048-byte blocks, then the check and the
    // end. A refused frame adds nothing more.
    int number = 3;
    for (const auto& c : cases) {
        sim::Faults faults;
        std::string error;
        ASSERT_TRUE(sim::Faults::Parse(c.faults, faults, &error)) << error;
        auto sim = Loader("PQ370|1", faults);
        // Recording the link's traffic lets CountFrames count what the host sent.
        auto& link = Plug(sim, number, platform::PortMap::Group::Cdc, 0, /*record=*/true);
        CSTM32DevNew dev;
        EXPECT_EQ(UpgradeNewGen(dev, number, PatternImage(4 * 2048)), c.failedStep) << c.faults;
        EXPECT_EQ(CountFrames(link.Recorded()), c.frames) << c.faults;
        link.Stop();
        ++number;
    }
}

TEST_F(NewGenUpgrade, AHandheldGoneSilentFailsTheBlockAfterThreeAttempts) {
    sim::Faults faults;
    faults.silentFromBlock = 2;
    auto sim = Loader("PQ370|1", faults);
    auto& link = Plug(sim, 3, platform::PortMap::Group::Cdc, 0, /*record=*/true);
    CSTM32DevNew dev;
    EXPECT_EQ(UpgradeNewGen(dev, 3, PatternImage(4 * 2048)), "block 2");
    EXPECT_EQ(sim->BlocksStored(), 2);
    // Three frames before the blocks, blocks 0 and 1 answered, then three unanswered attempts at
    // block 2.
    EXPECT_EQ(CountFrames(link.Recorded()), 3 + 2 + 3);
}

// The new-generation frame reader and the programmer, fed the same way.
TEST(NewGenFrameReaderTest, AFrameCutAtEveryByteAndTwoFramesInOneRead) {
    const Bytes ack = newgen::ReplyFrame(newgen::kStatusAccepted, newgen::kCmdErase);
    const Bytes data = newgen::ReplyFrame(newgen::kStatusAccepted, newgen::kCmdReadIdent,
                                          {'P', 'Q', '3', '7', '0', '|', '1'});
    for (const Bytes& frame : {ack, data}) {
        // The echo byte of each reply is the command the reader is built to expect.
        const uint8_t command = frame[newgen::kEchoOffset];
        // Every split point from 1 to size - 1: the first part must never complete, and the second
        // must finish exactly this frame.
        for (size_t cut = 1; cut < frame.size(); ++cut) {
            uint8_t buffer[newgen::kReplyBufferSize] = {};
            NewGenFrameReader reader(buffer, sizeof buffer, command);
            EXPECT_EQ(reader.Feed(frame.data(), cut), NewGenFrameReader::State::NeedMore) << cut;
            EXPECT_EQ(reader.Feed(frame.data() + cut, frame.size() - cut),
                      NewGenFrameReader::State::Complete)
                << cut;
            EXPECT_EQ(reader.Length(), frame.size());
            EXPECT_EQ(Bytes(buffer, buffer + frame.size()), frame);
        }
    }
    // Two frames in one read: the first is the reply, whole and on its own.
    Bytes two = ack;
    // Two acknowledgements back to back: the reader stops at the end of the first, and its length
    // is that of one ack.
    two.insert(two.end(), ack.begin(), ack.end());
    uint8_t buffer[newgen::kReplyBufferSize] = {};
    NewGenFrameReader reader(buffer, sizeof buffer, newgen::kCmdErase);
    EXPECT_EQ(reader.Feed(two.data(), two.size()), NewGenFrameReader::State::Complete);
    EXPECT_EQ(reader.Length(), ack.size());
    // A frame for another command is refused as soon as its echo is in.
    NewGenFrameReader other(buffer, sizeof buffer, newgen::kCmdWriteBlock);
    // Six bytes leave the echo out, so the reader cannot judge yet. The seventh byte is the erase
    // echo against an expected write-block command, and the frame is refused.
    EXPECT_EQ(other.Feed(ack.data(), 6), NewGenFrameReader::State::NeedMore);
    EXPECT_EQ(other.Feed(ack.data() + 6, 1), NewGenFrameReader::State::Invalid);
}

TEST_F(NewGenUpgrade, EveryFamilyGathersAFrameCutAtAnyByte) {
    // Block acknowledgements (13 bytes) cut at every byte in turn, and data replies cut too.
    const int blocks = 12;
    // SplitEach builds one split fault per block acknowledgement from the lambda's positions. The
    // same fault text drives both simulators.
    const std::string faults =
        SplitEach("2C", blocks, 5, [](int i) { return i + 1; }) + ",split:1A@0=5/40,split:11@0=5/6";
    {
        auto sim =
            std::make_shared<sim::NewGenDevice>(sim::NewGenDevice::Options{}, ParseFaults(faults));
        auto& link = Plug(sim, 3);
        CSTM32DevNew dev;
        dev.SetUpdateKind(2);
        ASSERT_EQ(dev.FindDevice("PQ370"), 0);
        const Bytes image = PatternImage(blocks * newgen::kBlockSize);
        EXPECT_EQ(UpgradeNewGen(dev, 3, image), "");
        EXPECT_EQ(sim->Flash(), image);
        link.Stop();
    }
    {
        sim::ProgrammerDevice::Options options;
        options.startInLoader = true;
        // The programmer simulator starts already in its loader, takes the same faults, and works
        // with kProgrammerBlockSize blocks.
        auto sim = std::make_shared<sim::ProgrammerDevice>(options, ParseFaults(faults));
        Plug(sim, 4);
        CSTM32DevKora dev;  // DevType 0: the loader runs already, no switch or restart
        const Bytes image = PatternImage(blocks * newgen::kProgrammerBlockSize);
        // An empty wanted name is accepted here and finds the programmer.
        ASSERT_EQ(dev.FindDevice(""), 0);
        EXPECT_EQ(UpgradeProgrammer(dev, 4, image), "");
        EXPECT_EQ(sim->Flash(), image);
    }
}

TEST_F(NewGenUpgrade, ImageCheckComparesWithWhatWasWritten) {
    auto sim = Loader("PQ370|1");
    Plug(sim, 3);
    CSTM32DevNew dev;
    Bytes image = PatternImage(3000);
    // The steps run one by one instead of through UpgradeNewGen, so the check can be asked of
    // images other than the one written.
    ASSERT_TRUE(dev.OpenPort(3));
    // The region table is read from the loader into the device object's own table before anything
    // is erased.
    ASSERT_TRUE(dev.ReadRegionTable(dev.RegionTable()));
    ASSERT_EQ(dev.EraseFlash(), 0);
    ASSERT_EQ(WriteBlocks(dev, image, 2048), "");
    Bytes other = image;
    // Flipping a byte of the check value, 16 before the end, makes it differ from what was
    // written, and the check is refused.
    other[other.size() - 16] ^= 0xFF;
    EXPECT_EQ(dev.CheckImage(other.data(), static_cast<uint32_t>(other.size())), -1);
    dev.SetUpdateKind(2);  // the right value with another region's tag
    EXPECT_EQ(dev.CheckImage(image.data(), static_cast<uint32_t>(image.size())), -1);
    dev.SetUpdateKind(0);
    // With kind 0 the unaltered image passes.
    EXPECT_EQ(dev.CheckImage(image.data(), static_cast<uint32_t>(image.size())), 0);
}

}  // namespace
}  // namespace kestrix::test
