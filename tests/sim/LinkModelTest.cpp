#include <gtest/gtest.h>

#include <mutex>

#include "SimFixtures.h"
#include "core/device/STM32DevNew.h"
#include "sim/lib/NewGenDevice.h"
#include "tests/device/NewGenUpgrade.h"

namespace kestrix::test {
namespace {

// A new-generation handheld that notes how the link handed it the host's bytes.
class PieceCounter : public sim::NewGenDevice {
  public:
    PieceCounter() : NewGenDevice(Options{}) {}
    void Feed(const uint8_t* data, size_t size, sim::DeviceLink& link) override {
        {
            std::lock_guard<std::mutex> lock(m);
            largest = std::max(largest, size);
        }
        NewGenDevice::Feed(data, size, link);
    }
    size_t Largest() {
        std::lock_guard<std::mutex> lock(m);
        return largest;
    }
    std::mutex m;
    size_t largest = 0;
};

using LinkModelTest = PortMapFixture;

// Every model carries a whole upgrade intact; usb-cdc hands the device 64-byte packets at most
// whatever the host writes, and every link sees the host's turnarounds. The models are the
// same over a pseudo-terminal and over a port inside the process.
TEST_F(LinkModelTest, EveryModelCarriesAnUpgradeIntact) {
    using M = sim::PtyLink::Model;
    struct Case {
        const char* what;
        M model;
        uint32_t baud;
        size_t largestPiece;  // 0: any
    } cases[] = {
        {"unpaced", M::Wire, 0, 0},
        {"paced", M::Wire, 115200, 0},
        {"usb-cdc", M::UsbCdc, 0, sim::PtyLink::kUsbPacket},
        {"usb-cdc, baud ignored", M::UsbCdc, 300, sim::PtyLink::kUsbPacket},
        {"vcp", M::Vcp, 0, 0},
    };
    const std::vector<uint8_t> image = PatternImage(5000);
    for (const SimLinkKind kind : {SimLinkKind::Pty, SimLinkKind::InProcess})
        for (const auto& c : cases) {
            auto device = std::make_shared<PieceCounter>();
            sim::PtyLink::Options o;
            o.folder = folder_;
            o.comNumber = 3;
            o.baud = c.baud;
            o.model = c.model;
            o.latencyMs = sim::PtyLink::kLowLatencyMs;
            const auto plugged = MakeLink(kind, device, o);
            sim::SimLink& link = *plugged;
            std::string error;
            ASSERT_TRUE(link.Start(&error)) << error;
            CSTM32DevNew dev;
            EXPECT_EQ(UpgradeNewGen(dev, 3, image), "") << c.what;
            EXPECT_EQ(device->Flash(), image) << c.what;
            if (c.largestPiece)
                EXPECT_LE(device->Largest(), c.largestPiece) << c.what;
            else
                EXPECT_GT(device->Largest(), sim::PtyLink::kUsbPacket) << c.what;
            EXPECT_GE(link.Turnarounds().size(), 3u) << c.what;  // at least one per block
            link.Stop();
        }
}

TEST(LinkModelNames, AreTheOnesKestrixSimTakes) {
    using M = sim::PtyLink::Model;
    struct Case {
        const char* text;
        bool ok;
        M model;
    } cases[] = {{"wire", true, M::Wire}, {"usb-cdc", true, M::UsbCdc},
                 {"vcp", true, M::Vcp},   {"USB-CDC", false, M::Wire},
                 {"", false, M::Wire},    {"cdc", false, M::Wire}};
    for (const auto& c : cases) {
        M m = M::Wire;
        EXPECT_EQ(sim::PtyLink::ParseModel(c.text, m), c.ok) << c.text;
        EXPECT_EQ(m, c.model) << c.text;
    }
}

}  // namespace
}  // namespace kestrix::test
