// What the capture tests share: a handheld of each serial family, a download run against what
// is plugged in, and a capture around a piece of a test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "../workflows/PortRunFixtures.h"
#include "QuietDownload.h"
#include "SimFixtures.h"
#include "core/capture/CaptureDecoder.h"
#include "core/capture/CaptureWriter.h"
#include "core/packages/UpdateFile.h"
#include "core/shell/TraceLog.h"
#include "core/workflows/DownloadRun.h"
#include "sim/lib/FirstGenDevice.h"
#include "sim/lib/NewGenDevice.h"
#include "sim/lib/ProgrammerDevice.h"
#include "sim/lib/ReplayDevice.h"

namespace kestrix::test {

using capture::DecodedRow;

// Parses a fault text for a simulated device. A text that fails to parse fails the current test
// and names the text, but `f` is still returned, so the device is built and the test goes on.
inline sim::Faults FaultsOf(const std::string& text) {
    sim::Faults f;
    EXPECT_TRUE(sim::Faults::Parse(text, f, nullptr)) << text;
    return f;
}

// A handheld of each serial family and the product it is.
struct Family {
    // Matched by exact string comparison in FamilyNamed.
    const char* name;
    DevTypeInfo product;
    ImageKind kind;
    // Builds a new simulated device on each call, with its faults parsed from the given text
    // through FaultsOf.
    std::function<std::shared_ptr<sim::SimDevice>(const std::string& faults)> make;
};

// The table is built once, on the first call, and lives for the rest of the program. Each entry's
// factory still makes a fresh device on every call, so tests share no device state.
inline const std::vector<Family>& Families() {
    static const std::vector<Family> families = {
        {"firstgen", FirstGenProduct(3, "RK110"), ImageKind::Application,
         [](const std::string& faults) -> std::shared_ptr<sim::SimDevice> {
             return std::make_shared<sim::FirstGenDevice>(sim::FirstGenDevice::Options{"RK110"},
                                                          FaultsOf(faults));
         }},
        {"newgen", ProductRecord(11, 1, "PQ380"), ImageKind::Application,
         [](const std::string& faults) -> std::shared_ptr<sim::SimDevice> {
             sim::NewGenDevice::Options o;
             o.ident = "PQ380|1";
             return std::make_shared<sim::NewGenDevice>(o, FaultsOf(faults));
         }},
        {"programmer", ProductRecord(12, 2, "KORA002"), ImageKind::Programmer,
         [](const std::string& faults) -> std::shared_ptr<sim::SimDevice> {
             sim::ProgrammerDevice::Options o;
             // The programmer family's device is made already in its loader.
             o.startInLoader = true;
             return std::make_shared<sim::ProgrammerDevice>(o, FaultsOf(faults));
         }},
    };
    return families;
}

// Searches the families in order. An unknown name throws logic_error rather than returning a
// default, so a misspelt family ends the test at once.
inline const Family& FamilyNamed(const std::string& name) {
    for (const Family& f : Families())
        if (name == f.name) return f;
    throw std::logic_error("no family " + name);
}

class CaptureReplayTest : public PortMapFixture {
  protected:
    void SetUp() override {
        PortMapFixture::SetUp();
        // Each test gets a new trace log. Upgrade hands it to every run as a raw pointer, so it
        // must outlive those runs.
        trace = std::make_unique<CTraceLog>();
    }
    void TearDown() override {
        // Clears any capture sink before the port map is torn down, so no writer installed during
        // the test keeps receiving records after it.
        capture::InstallSink(nullptr);
        PortMapFixture::TearDown();
    }

    // Writes an update file for the family's product, named after its device name, into the
    // fixture's directory and returns its path.
    std::string WriteImage(const Family& f, const Bytes& body, const std::string& name) {
        const std::string path = (dir_ / name).string();
        WriteBytes(path, MakeUpdateFile(f.product, body, f.product.DevName));
        return path;
    }

    // One download run of `file` against what is plugged in as COM3; its status text. With
    // `until`, the run is cancelled as soon as it holds (checked as the run goes).
    std::string Upgrade(const Family& f, const std::string& file, std::function<bool()> until = {},
                        RunResult* result = nullptr) {
        QuietDownload quiet;
        DownloadRun run(quiet);
        run.SetProduct(f.product);
        run.SetFileKind(f.kind);
        run.SetTraceLog(trace.get());
        EXPECT_TRUE(run.ReadFile(file));
        run.Start();
        if (until) {
            // Polls the worker every 20 ms. When `until` holds, Act is called once, which is the
            // cancel, and polling stops. Without `until`, nothing is polled and the run goes
            // straight to the long wait below.
            while (!run.WaitWorker(20))
                if (until()) {
                    run.Act();
                    break;
                }
        }
        // Waits up to 120000 ms (two minutes) for the worker to finish.
        EXPECT_TRUE(run.WaitWorker(120000));
        const std::string status = run.StatusText();
        // The status and result are read before the final Act.
        if (result) *result = run.Result();
        run.Act();
        return status;
    }

    // Runs `body` with a capture into `name`; the capture's path.
    std::string Capturing(const std::string& name, const std::function<void()>& body,
                          bool keepImages = false, capture::Header header = {}) {
        const std::string path = (dir_ / name).string();
        std::string error;
        auto writer = capture::CaptureWriter::Create(
            path, capture::CaptureWriter::Options{.keepImages = keepImages}, &error);
        EXPECT_TRUE(writer) << error;
        // If the writer cannot be made, the test has already failed. `body` is then never run, and
        // the returned path names no capture.
        if (!writer) return path;
        // `header` is taken by value, so filling in a missing version leaves the caller's header
        // as it was.
        if (header.kestrixVersion.empty()) header.kestrixVersion = "test";
        writer->SetHeader(header);
        // The sink is installed only while `body` runs. It is removed before Finish, so nothing is
        // written into a writer that is finishing.
        capture::InstallSink(writer);
        body();
        capture::InstallSink(nullptr);
        EXPECT_TRUE(writer->Finish());
        return path;
    }

    capture::CaptureFile Read(const std::string& path) {
        std::string error;
        auto file = capture::CaptureFile::Read(path, &error);
        EXPECT_TRUE(file) << error;
        // A failed read fails the test and yields an empty CaptureFile, so callers go on with no
        // records instead of dereferencing nothing.
        return file ? *file : capture::CaptureFile{};
    }

    std::shared_ptr<sim::ReplayDevice> Replay(const capture::CaptureFile& file) {
        std::string error;
        std::shared_ptr<sim::ReplayDevice> replay =
            sim::ReplayDevice::FromCapture(file, "COM3", &error);
        EXPECT_TRUE(replay) << error;
        return replay;
    }

    // Stops the most recently plugged link, so at least one Plug must come first.
    void Unplug() { links_.back()->Stop(); }

    std::unique_ptr<CTraceLog> trace;
};

}  // namespace kestrix::test
