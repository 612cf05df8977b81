// The OBD handheld's exchange through the pass-through interface, captured and played back by
// the simulated library: the same verdict and no departure; a byte of the image changed, and
// its block's frame is the first to depart.

#include <fstream>

#include "../device/NewGenUpgrade.h"
#include "PassThruTestSupport.h"
#include "QuietDownload.h"
#include "TempDir.h"
#include "core/capture/CaptureDecoder.h"
#include "core/capture/CaptureWriter.h"
#include "core/packages/UpdateFile.h"
#include "core/shell/TraceLog.h"
#include "core/workflows/DownloadRun.h"

namespace kestrix::test {
namespace {

class ObdCaptureTest : public PassThruFixture {
  protected:
    void TearDown() override {
        capture::InstallSink(nullptr);
        PassThruFixture::TearDown();
    }
    DevTypeInfo Product() const {
        DevTypeInfo product;
        product.DevType = 14;
        product.USBType = ProtocolKind::Obd;
        product.DevName = "RK160";
        return product;
    }
    std::string Image(const std::vector<uint8_t>& body, const std::string& name) {
        const auto file = MakeUpdateFile(Product(), body, "RK160");
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), file.size());
        return path;
    }
    std::string Upgrade(const std::string& path) {
        QuietDownload quiet;
        CTraceLog trace(CTraceLog::Clock{}, dir_.str());
        DownloadRun run(quiet);
        run.SetProduct(Product());
        run.SetTraceLog(&trace);
        EXPECT_TRUE(run.ReadFile(path));
        run.Start();
        EXPECT_TRUE(run.WaitWorker(120000));
        const std::string status = run.StatusText();
        run.Act();
        return status;
    }
    TempDir dir_;
};

TEST_F(ObdCaptureTest, ReplayedThroughTheInterfaceTheRunEndsAsRecorded) {
    auto body = PatternImage(5000);
    const std::string file = Image(body, "rk160.bin");
    const std::string path = (dir_ / "obd.jsonl").string();
    setenv(sim::kPassThruSimDeviceEnv, "newgen:RK160|1", 1);
    {
        std::string error;
        auto writer = capture::CaptureWriter::Create(path, {}, &error);
        ASSERT_TRUE(writer) << error;
        capture::InstallSink(writer);
        EXPECT_EQ(Upgrade(file), "Update done!");
        capture::InstallSink(nullptr);
        ASSERT_TRUE(writer->Finish());
    }
    std::string error;
    const auto capture = capture::CaptureFile::Read(path, &error);
    ASSERT_TRUE(capture) << error;
    const auto summary = capture::Summarize(*capture);
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].port, "44543630");
    EXPECT_EQ(summary[0].family, "obd");
    EXPECT_EQ(summary[0].outcome, "done");
    for (const auto& row : capture::Decode(*capture)) EXPECT_FALSE(row.unknown) << row.name;

    // Played back: the same run goes through; a changed image is not answered (the replay
    // stays silent from its first departing frame on), so the run fails at its block.
    setenv(sim::kPassThruSimDeviceEnv, ("replay:" + path).c_str(), 1);
    EXPECT_EQ(Upgrade(file), "Update done!");
    body[100] ^= 0x5A;
    EXPECT_EQ(Upgrade(Image(body, "changed.bin")), "Communication failure, please exit.");
}

}  // namespace
}  // namespace kestrix::test
