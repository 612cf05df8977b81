// The upgrade sequence as each family's capabilities shape it, against simulated handhelds: the
// steps a family does not take part in are never asked of it, and the family's own result codes
// decide where a run ends.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NewGenUpgrade.h"
#include "SimFixtures.h"
#include "core/device/ProductFactory.h"
#include "core/workflows/TransferSequence.h"
#include "sim/lib/FirstGenDevice.h"
#include "sim/lib/NewGenDevice.h"
#include "sim/lib/ProgrammerDevice.h"

namespace kestrix::test {
namespace {

class Recorder : public TransferReporter {
  public:
    void Status(const std::string& text) override { texts.push_back(text); }
    void Progress(uint32_t done, uint32_t) override { written = done; }
    void Wait(uint32_t) override {}

    std::vector<std::string> texts;
    uint32_t written = 0;
};

struct Family {
    const char* name;
    DevTypeInfo product;
    std::function<std::shared_ptr<sim::SimDevice>(const sim::Faults&)> handheld;
    size_t imageSize;
    std::string refusedErase;  // the simulator's faults that make the erase fail
    std::string refusedBlock;  // ... and the second block
};

DevTypeInfo Product(int32_t devType, const std::string& name, ProtocolKind kind) {
    DevTypeInfo p;
    p.DevType = devType;
    p.DevName = name;
    p.ShowName = name;
    p.USBType = kind;
    return p;
}

std::vector<Family> Families() {
    return {
        {"first generation", Product(3, "RK110", ProtocolKind::FirstGeneration),
         [](const sim::Faults& f) {
             return std::make_shared<sim::FirstGenDevice>(sim::FirstGenDevice::Options{"RK110", 0},
                                                          f);
         },
         5000,
         // Three replies with the wrong status: the loader never reports the erase done.
         "wrong:C2@0,wrong:C2@1,wrong:C2@2", "wrong:data@1,wrong:data@2,wrong:data@3"},
        {"new generation", Product(20, "PQ370", ProtocolKind::NewGeneration),
         [](const sim::Faults& f) {
             sim::NewGenDevice::Options o;
             o.ident = "PQ370|1";
             return std::make_shared<sim::NewGenDevice>(o, f);
         },
         5000, "refuse:2A@0=81", "refuse:2C@1=81"},
        {"programmer", Product(12, "KORA002", ProtocolKind::Programmer),
         [](const sim::Faults& f) {
             sim::ProgrammerDevice::Options o;
             o.startInLoader = true;
             return std::make_shared<sim::ProgrammerDevice>(o, f);
         },
         500, "refuse:2A@0=81", "refuse:2C@1=81"},
    };
}

class TransferSequence : public PortMapFixture {
  protected:
    // Runs the upgrade of `family`'s product on a handheld with `faults`, plugged in on a port of
    // its own.
    TransferOutcome Run(const Family& family, const std::string& faults, Recorder& recorder,
                        std::shared_ptr<sim::SimDevice>* handheld = nullptr) {
        auto device = family.handheld(ParseFaults(faults));
        if (handheld) *handheld = device;
        const int port = nextPort_++;
        Plug(device, port);
        auto dev = CProductFactory::Create(family.product.USBType);
        EXPECT_NE(dev, nullptr);
        if (!dev) return {};
        dev->SetDevType(static_cast<uint32_t>(family.product.DevType));
        dev->SetUpdateKind(0);
        EXPECT_TRUE(dev->OpenPort(port));
        const auto image = PatternImage(family.imageSize);
        TransferOutcome outcome =
            RunTransfer(*dev, family.product, image, TransferStyle::PortRun(), recorder);
        dev->ClosePort();
        return outcome;
    }

    int nextPort_ = 3;
};

TEST_F(TransferSequence, EveryFamilyGoesThroughWithItsOwnSuccessCodes) {
    for (const Family& family : Families()) {
        SCOPED_TRACE(family.name);
        Recorder recorder;
        std::shared_ptr<sim::SimDevice> handheld;
        const TransferOutcome outcome = Run(family, "", recorder, &handheld);
        EXPECT_TRUE(outcome.ok());
        EXPECT_EQ(outcome.code, transfer_code::kDone);
        const uint32_t blocks = TransferBlockCount(static_cast<uint32_t>(family.imageSize),
                                                   TransferBlockSize(family.product));
        EXPECT_EQ(recorder.written, blocks);
        EXPECT_EQ(handheld->BlocksStored(), static_cast<int>(blocks));
    }
}

// Each family reports a failed erase in its own code (the first generation's failure is not the
// new generation's): every run ends at the erase, with nothing written.
TEST_F(TransferSequence, RefusedEraseEndsAtTheEraseInEveryFamily) {
    for (const Family& family : Families()) {
        SCOPED_TRACE(family.name);
        Recorder recorder;
        std::shared_ptr<sim::SimDevice> handheld;
        const TransferOutcome outcome = Run(family, family.refusedErase, recorder, &handheld);
        EXPECT_EQ(outcome.step, TransferStep::Erase);
        EXPECT_EQ(outcome.code, transfer_code::kEraseFailed);
        EXPECT_EQ(recorder.written, 0u);
        EXPECT_EQ(handheld->BlocksStored(), 0);
    }
}

// The port runs let the loader's image check judge an image whose block failed. A family whose
// loader has no image check is not asked for one: its run ends at the failed block, while the
// others are asked and their check refuses the incomplete image.
TEST_F(TransferSequence, OnlyFamiliesWithAnImageCheckAreAskedForIt) {
    for (const Family& family : Families()) {
        SCOPED_TRACE(family.name);
        auto dev = CProductFactory::Create(family.product.USBType);
        const bool checks = dev->Capabilities().imageCheck;
        EXPECT_EQ(checks, family.product.USBType != ProtocolKind::FirstGeneration);
        Recorder recorder;
        const TransferOutcome outcome = Run(family, family.refusedBlock, recorder);
        EXPECT_EQ(outcome.step, checks ? TransferStep::Check : TransferStep::Blocks);
        EXPECT_EQ(outcome.code, checks ? transfer_code::kCheckFailed : transfer_code::kBlockFailed);
        EXPECT_EQ(recorder.written, 1u);
    }
}

}  // namespace
}  // namespace kestrix::test
