/*
 * Tests a single-device download run against simulated handhelds on port-map links, mostly on
 * COM3. Each case sets the run's product, file kind, trace log and optionally a history log, then
 * reads an update file written into the fixture directory. It then starts the worker, waits for
 * it, and checks the status text, verdict, action caption, flash contents and the attempt's
 * history record. The Screen observer records under its mutex what a dialog would show, and can
 * run a hook on the run's thread as each status arrives, so a test can act on the port at an exact
 * step. Stopping the case's link at the end frees the port for the next case's device.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "HistoryProbe.h"
#include "PortRunFixtures.h"
#include "SimFixtures.h"
#include "core/packages/UpdateFile.h"
#include "core/shell/TraceLog.h"
#include "core/workflows/DownloadRun.h"
#include "sim/lib/FirstGenDevice.h"
#include "sim/lib/NewGenDevice.h"
#include "sim/lib/ProgrammerDevice.h"

namespace kestrix::test {
namespace {

using namespace std::chrono_literals;

// Records what the dialog would show.
class Screen : public DownloadObserver {
  public:
    // The hook runs before the lock is taken, so code that pulls the port or queries the simulator
    // does not hold m. Only the verdict flag of the latest status is kept.
    void OnStatus(const std::string& text, bool verdict) override {
        if (onStatus) onStatus(text);
        std::lock_guard<std::mutex> lock(m);
        texts.push_back(text);
        lastVerdict = verdict;
    }
    // Called on the run's thread as a status is shown, before the run goes on.
    std::function<void(const std::string&)> onStatus;
    // Steps restart from zero with each new range, so after a finished transfer steps equals
    // range, for example 3 and 3.
    void OnProgressRange(uint32_t blocks) override {
        std::lock_guard<std::mutex> lock(m);
        range = blocks;
        steps = 0;
    }
    void OnProgressStep() override {
        std::lock_guard<std::mutex> lock(m);
        ++steps;
    }
    // Only the latest caption and enabled state are kept; before any call they read as an enabled
    // "Cancel".
    void OnAction(const std::string& caption, bool enabled) override {
        std::lock_guard<std::mutex> lock(m);
        button = caption;
        actionEnabled = enabled;
    }
    // Of the base Screen's callbacks, only this one notifies cv, so WaitFileRead can wake when the
    // asynchronous load reports.
    void OnFileRead(bool ok) override {
        std::lock_guard<std::mutex> lock(m);
        fileRead.push_back(ok);
        cv.notify_all();
    }
    // Returns WaitUntil's result for the condition that at least one file-read report has arrived.
    bool WaitFileRead() {
        return WaitUntil(m, cv, [&] { return !fileRead.empty(); });
    }
    // Takes the lock because statuses are appended from the run's thread while the test polls.
    bool Saw(const std::string& text) {
        std::lock_guard<std::mutex> lock(m);
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    std::mutex m;
    std::vector<std::string> texts;
    bool lastVerdict = true;
    uint32_t range = 0, steps = 0;
    std::string button = "Cancel";
    bool actionEnabled = true;
    std::condition_variable cv;
    std::vector<bool> fileRead;
};

// PortMapFixture supplies the port map used here: Plug, Pull, the links_ list and the dir_
// directory.
class DownloadRunTest : public PortMapFixture {
  protected:
    void SetUp() override {
        PortMapFixture::SetUp();
        trace = std::make_unique<CTraceLog>();
    }
    // The update file's device list is the product's own DevName. The default name fw.bin is the
    // fileName the history check expects.
    std::string WriteFile(const DevTypeInfo& product, const Bytes& body,
                          const std::string& name = "fw.bin") {
        Bytes file = MakeUpdateFile(product, body, product.DevName);
        std::string path = (dir_ / name).string();
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before ReadFile opens it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), file.size());
        return path;
    }
    // A bad fault spec fails the EXPECT with Parse's error text, but the device is still plugged
    // with whatever f holds. The device always goes on port 3, which is why records read "COM3".
    std::shared_ptr<sim::FirstGenDevice> PlugFirstGen(const std::string& name,
                                                      const std::string& faults = "",
                                                      int eraseMs = 0) {
        sim::Faults f;
        std::string error;
        EXPECT_TRUE(sim::Faults::Parse(faults, f, &error)) << error;
        auto dev =
            std::make_shared<sim::FirstGenDevice>(sim::FirstGenDevice::Options{name, eraseMs}, f);
        Plug(dev, 3);
        return dev;
    }
    std::unique_ptr<CTraceLog> trace;
    Screen screen;
    HistoryProbe history{dir_.str(), "download"};
};

// The same 4097-byte body gives 3 progress blocks on DevType 3 and 5 on DevType 8, so the block
// count depends on the type, not only on the size.
TEST_F(DownloadRunTest, FirstGenerationUpgradeEndsInUpdateDone) {
    struct Case {
        int devType;
        size_t size;
        uint32_t blocks;
    } cases[] = {{3, 4097, 3}, {8, 4097, 5}};
    for (const auto& c : cases) {
        auto sim = PlugFirstGen("RK110");
        auto product = FirstGenProduct(c.devType, "RK110");
        Screen shown;
        // The loader has ended the upgrade before the user reads "Update done!": the end is
        // judged as the port runs judge it, not sent after the verdict.
        std::atomic<int> endedAtVerdict{-1};
        // Runs on the run's thread when the verdict is shown. It stores 1 if the simulator had
        // already seen the upgrade end and 0 otherwise; it is atomic because the test thread reads
        // it later.
        shown.onStatus = [&](const std::string& text) {
            if (text == "Update done!") endedAtVerdict = sim->UpgradeEnded() ? 1 : 0;
        };
        {
            // The run lives in its own scope so it is destroyed before shown's counters and the
            // history are read without a lock.
            DownloadRun run(shown);
            run.SetProduct(product);
            run.SetFileKind(ImageKind::Application);
            run.SetTraceLog(trace.get());
            run.SetAttemptLog(history.log);
            const Bytes body = Body(c.size, 3);
            ASSERT_TRUE(run.ReadFile(WriteFile(product, body)));
            run.Start();
            ASSERT_TRUE(run.WaitWorker(60000));
            EXPECT_EQ(run.StatusText(), "Update done!");
            EXPECT_TRUE(run.Verdict());
            EXPECT_EQ(run.ActionCaption(), "ok");
            EXPECT_EQ(sim->Flash(), body);
            EXPECT_TRUE(sim->UpgradeEnded());
            // After a successful verdict the single action confirms, where a failed run's action
            // returns Cancelled.
            EXPECT_EQ(run.Act(), DownloadRun::Outcome::Confirmed);
        }
        EXPECT_EQ(endedAtVerdict, 1);
        EXPECT_EQ(shown.range, c.blocks);
        EXPECT_EQ(shown.steps, c.blocks);
        // The erase message depends on the type: DevType 8 waits "a few seconds" and the others
        // "30 seconds".
        EXPECT_TRUE(shown.Saw(c.devType == 8 ? "Erase flash....   please wait a few seconds"
                                             : "Erase flash....   please wait 30 seconds"));
        EXPECT_TRUE(shown.Saw("Communicating..."));
        EXPECT_TRUE(shown.Saw("Communication..."));
        // One record of the attempt, from the run's own result.
        const history::UpgradeRecord r = history.Rows().front();
        EXPECT_EQ(r.outcome, history::Outcome::Done);
        EXPECT_EQ(r.step, "done");
        EXPECT_EQ(r.verdict, "Update done!");
        EXPECT_EQ(r.port, "COM3");
        EXPECT_EQ(r.handheldName, "RK110");
        EXPECT_EQ(r.devType, c.devType);
        EXPECT_EQ(r.bytesWritten, static_cast<int64_t>(c.size));
        EXPECT_EQ(r.fileName, "fw.bin");
        EXPECT_EQ(r.fileSha256.size(), 64u);
        // Stopping this case's link frees COM3 before the loop plugs the next simulator there.
        links_.back()->Stop();
    }
    // One record per case: two cases give two rows.
    EXPECT_EQ(history.Rows().size(), 2u);
}

// The unlock patterns are the handheld loader's own: a product whose catalogue record carries
// other values than the program's defaults is unlocked with those.
TEST_F(DownloadRunTest, TheCataloguesUnlockPatternsReachTheLoader) {
    {
        // Both unlock patterns differ from the product's defaults, so the unlock can only succeed
        // if the run passes the catalogue values through.
        sim::FirstGenDevice::Options options{"RK110"};
        options.unlockWholeFile = {0x11, 0x22, 0x33, 0x44, 0x55};
        options.unlockOther = {0x66, 0x77, 0x88, 0x99, 0xAA};
        auto sim = std::make_shared<sim::FirstGenDevice>(options);
        Plug(sim, 3);
        auto product = FirstGenProduct(3, "RK110");
        product.Unlock.wholeFile = options.unlockWholeFile;
        product.Unlock.other = options.unlockOther;
        Screen shown;
        DownloadRun run(shown);
        run.SetProduct(product);
        run.SetFileKind(ImageKind::Application);
        run.SetTraceLog(trace.get());
        ASSERT_TRUE(run.ReadFile(WriteFile(product, Body(3000, 1))));
        run.Start();
        ASSERT_TRUE(run.WaitWorker(60000));
        EXPECT_EQ(run.StatusText(), "Update done!");
        // A value other than -1, which the batch tests use for a handheld never unlocked, shows
        // the loader accepted the patterns.
        EXPECT_EQ(sim->UnlockedKind(), 0);
        run.Act();
        links_.back()->Stop();
    }
}

TEST_F(DownloadRunTest, FailuresShowTheirTextsInRed) {
    struct Case {
        const char* what;
        int devType;
        // An empty name replaces the case's faults with three dropped 0xC9 answers. DevType 3
        // treats the silence as a wrong device, unlike DevType 6 further down.
        std::string reported;  // what the handheld calls itself ("" : it never answers 0xC9)
        std::string faults;
        const char* text;
    } cases[] = {
        {"other model", 3, "RK120", "", "Wrong device."},
        {"silent name, any type", 3, "", "", "Wrong device."},
        {"upgrade mode refused", 3, "RK110", "wrong:C0@0,wrong:C0@1,wrong:C0@2",
         "Communication failure, please exit."},
        {"erase refused", 3, "RK110", "wrong:C2@0,wrong:C2@1,wrong:C2@2",
         "Erase failure, please exit."},
        {"unplugged mid-transfer", 3, "RK110", "unplug-after-block:1",
         "Communication failure, please exit."},
    };
    for (const auto& c : cases) {
        sim::Faults f;
        std::string faults = c.faults;
        // The drop rules replace c.faults entirely; each rule is indexed @0 to @2, one for each of
        // three attempts.
        if (c.reported.empty()) faults = "drop:C9@0,drop:C9@1,drop:C9@2";
        auto sim = PlugFirstGen(c.reported.empty() ? "RK110" : c.reported, faults);
        auto product = FirstGenProduct(c.devType, "RK110");
        DownloadRun run(screen);
        run.SetProduct(product);
        run.SetTraceLog(trace.get());
        ASSERT_TRUE(run.ReadFile(WriteFile(product, Body(5000, 3))));
        run.Start();
        ASSERT_TRUE(run.WaitWorker(60000)) << c.what;
        EXPECT_EQ(run.StatusText(), c.text) << c.what;
        EXPECT_FALSE(run.Verdict()) << c.what;
        // Over: the one action left closes the run.
        EXPECT_EQ(run.ActionCaption(), "ok") << c.what;
        EXPECT_TRUE(run.ActionEnabled()) << c.what;
        // Every failed case closes through the same action, which reports Cancelled.
        EXPECT_EQ(run.Act(), DownloadRun::Outcome::Cancelled);
        links_.back()->Stop();
    }
}

// However the handheld's port went away mid-write (pulled out, taken from the port map, hung
// up and back under its name), the attempt's row says pulled, as a port run's does, and keeps
// the step it had reached; a handheld that only went silent failed. The run's own verdict text
// stays as it is.
TEST_F(DownloadRunTest, APortThatWentAwayIsRecordedPulledWithItsStep) {
    // What the status hook does to the port once the block transfer begins.
    enum class Then { Nothing, Pull, HangUpAndReturn };
    struct Case {
        const char* what;
        const char* faults;
        Then then;  // done to the port as the blocks begin
        history::Outcome outcome;
        const char* step;
    } cases[] = {
        {"pulled out after a block", "unplug-after-block:1", Then::Nothing,
         history::Outcome::Pulled, "blocks"},
        {"taken from the port map", "", Then::Pull, history::Outcome::Pulled, "blocks"},
        {"hung up, back under its name", "", Then::HangUpAndReturn, history::Outcome::Pulled,
         "blocks"},
        {"silent, still plugged", "silent-from-block:1", Then::Nothing, history::Outcome::Failed,
         "blocks"},
        {"erase refused", "wrong:C2@0,wrong:C2@1,wrong:C2@2", Then::Nothing,
         history::Outcome::Failed, "erase"},
    };
    for (const auto& c : cases) {
        PlugFirstGen("RK110", c.faults);
        sim::SimLink* link = links_.back().get();
        auto product = FirstGenProduct(3, "RK110");
        Screen shown;
        // Acts on the first "Communication..." status, still on the run's thread, so the port
        // disappears while blocks are being written. Reenumerate is given 20.
        shown.onStatus = [&](const std::string& text) {
            if (text != "Communication...") return;
            if (c.then == Then::Pull) Pull(3);
            if (c.then == Then::HangUpAndReturn) link->Reenumerate(20);
        };
        DownloadRun run(shown);
        run.SetProduct(product);
        run.SetTraceLog(trace.get());
        run.SetAttemptLog(history.log);
        ASSERT_TRUE(run.ReadFile(WriteFile(product, Body(5000, 3))));
        run.Start();
        ASSERT_TRUE(run.WaitWorker(60000)) << c.what;
        EXPECT_NE(run.StatusText(), "Update done!") << c.what;
        // The run's own result is Failed in every case; only the history record tells a vanished
        // port (Pulled) from a silent or refusing handheld (Failed).
        EXPECT_EQ(run.Result().outcome, RunOutcome::Failed) << c.what;
        run.Act();
        const history::UpgradeRecord r = history.Rows().front();
        EXPECT_EQ(r.outcome, c.outcome) << c.what;
        EXPECT_EQ(r.step, c.step) << c.what;
        EXPECT_EQ(r.verdict, run.StatusText()) << c.what;
        EXPECT_EQ(r.handheldName, "RK110") << c.what;
        // Only the case unplugged after a block is sure to have written bytes before the port went
        // away.
        if (std::string(c.faults) == "unplug-after-block:1") {
            EXPECT_GT(r.bytesWritten, 0) << c.what;
        }
        link->Stop();
    }
}

// DevType 6 goes on to the erase and the write even though the name query gets no answer, and the
// body still lands in flash.
TEST_F(DownloadRunTest, SilentFirstGenerationIsAcceptedForDevType6) {
    auto sim = PlugFirstGen("VN260", "drop:C9@0,drop:C9@1,drop:C9@2");
    auto product = FirstGenProduct(6, "VN260");
    DownloadRun run(screen);
    run.SetProduct(product);
    run.SetTraceLog(trace.get());
    const Bytes body = Body(3000, 3);
    ASSERT_TRUE(run.ReadFile(WriteFile(product, body)));
    run.Start();
    ASSERT_TRUE(run.WaitWorker(60000));
    EXPECT_EQ(run.StatusText(), "Update done!");
    EXPECT_EQ(sim->Flash(), body);
}

TEST_F(DownloadRunTest, EmptyImageIsAWrongFile) {
    auto product = FirstGenProduct(3, "RK110");
    DownloadRun run(screen);
    run.SetProduct(product);
    run.SetTraceLog(trace.get());
    run.SetAttemptLog(history.log);
    // ReadFile's result is ignored here: the empty body is rejected by Start, which shows "Wrong
    // file." with a red verdict.
    run.ReadFile(WriteFile(product, {}));  // a bare model header: nothing to send
    run.Start();
    EXPECT_EQ(run.StatusText(), "Wrong file.");
    EXPECT_FALSE(run.Verdict());
    EXPECT_FALSE(screen.lastVerdict);

    // A file the load refuses is an attempt as well, with the panel's text.
    std::ofstream((dir_ / "junk.bin").string()) << "junk";
    // The refused load writes its own record with the text "Wrong file!", so two attempts are
    // logged, both at the "file" step.
    EXPECT_FALSE(run.ReadFile((dir_ / "junk.bin").string()));
    const auto rows = history.Rows();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) {
        EXPECT_EQ(r.outcome, history::Outcome::Failed);
        EXPECT_EQ(r.step, "file");
    }
    // Reading the history again adds no rows.
    EXPECT_EQ(history.Rows().size(), 2u);
    std::vector<std::string> verdicts{rows[0].verdict, rows[1].verdict};
    // The two verdicts are sorted before comparing, so their order in the log does not matter.
    std::sort(verdicts.begin(), verdicts.end());
    EXPECT_EQ(verdicts, (std::vector<std::string>{"Wrong file!", "Wrong file."}));
}

TEST_F(DownloadRunTest, CancelDuringTheEraseClosesAsCancelled) {
    // A 3000 erase delay holds the handheld in its erase long enough for the cancel to land there.
    auto sim = PlugFirstGen("RK110", "", 3000);
    auto product = FirstGenProduct(3, "RK110");
    DownloadRun run(screen);
    run.SetProduct(product);
    run.SetTraceLog(trace.get());
    run.SetAttemptLog(history.log);
    ASSERT_TRUE(run.ReadFile(WriteFile(product, Body(5000, 3))));
    run.Start();
    // Polls up to 500 times at 10 ms, about five seconds, for the erase message.
    for (int i = 0; i < 500 && !screen.Saw("Erase flash....   please wait 30 seconds"); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(screen.Saw("Erase flash....   please wait 30 seconds"));
    EXPECT_EQ(run.Act(), DownloadRun::Outcome::Cancelled);
    EXPECT_TRUE(run.WaitWorker(5000));
    // Cancelled during the erase: nothing was written, and the record shows zero bytes.
    EXPECT_TRUE(sim->Flash().empty());
    const auto rows = history.Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, history::Outcome::Cancelled);
    EXPECT_EQ(rows[0].bytesWritten, 0);
}

// No device is plugged, so the search finds nothing and the run ends with the communication
// failure text.
TEST_F(DownloadRunTest, NoHandheldIsACommunicationFailure) {
    auto product = FirstGenProduct(3, "RK110");
    DownloadRun run(screen);
    run.SetProduct(product);
    run.SetTraceLog(trace.get());
    ASSERT_TRUE(run.ReadFile(WriteFile(product, Body(100, 3))));
    run.Start();
    ASSERT_TRUE(run.WaitWorker(10000));
    EXPECT_EQ(run.StatusText(), "Communication failure, please exit.");
    EXPECT_FALSE(run.Verdict());
}

// A new-generation device named "PQ380|1" that refuses command 15 on three attempts with the value
// 85. The Parse result is not checked and no error text is asked for.
std::shared_ptr<sim::NewGenDevice> CheckRefused() {
    sim::NewGenDevice::Options o;
    o.ident = "PQ380|1";
    sim::Faults f;
    sim::Faults::Parse("refuse:15@0=85,refuse:15@1=85,refuse:15@2=85", f, nullptr);
    return std::make_shared<sim::NewGenDevice>(o, f);
}

// The other families through the single-device run: the new generation, a device of another
// model, and the programmer found in its application (restarted in place for DevType 12,
// switched to its loader and found again for a relative such as DevType 13).
TEST_F(DownloadRunTest, OtherFamiliesFromFindingToUpdateDone) {
    // The local names refer to the fixture's product-record and new-generation simulator
    // factories.
    auto product = ProductRecord;
    auto newGen = NewGenSim;
    auto programmer = [] {
        return std::make_shared<sim::ProgrammerDevice>(sim::ProgrammerDevice::Options{});
    };
    struct Case {
        const char* what;
        DevTypeInfo product;
        ImageKind fileKind;
        std::shared_ptr<sim::NewGenDevice> device;
        std::string deviceList;
        const char* status;
    } cases[] = {
        {"new generation, a PQ370 serving PQ380", product(11, 1, "PQ380"), ImageKind::Application,
         newGen("PQ370|1"), "PQ380", "Update done!"},
        {"new generation, another model", product(11, 1, "PQ380"), ImageKind::Application,
         newGen("RK140|1"), "PQ380", "设备不匹配"},
        {"new generation, image check refused", product(11, 1, "PQ380"), ImageKind::Application,
         CheckRefused(), "PQ380", "Check failure, please exit."},
        {"programmer restarted in place", product(12, 2, "KORA002"), ImageKind::Programmer,
         programmer(), "", "Update done!"},
        {"programmer relative switched", product(13, 2, "KORA003"), ImageKind::Programmer,
         programmer(), "|KORA002", "Update done!"},
    };
    for (const auto& c : cases) {
        Plug(c.device, 3);
        const Bytes body = Body(3000, 3);
        // The device list is appended to the image, and a successful case compares the whole file,
        // trailer included, with the flash.
        const Bytes file = MakeUpdateFile(c.product, body, c.deviceList);
        const std::string path = (dir_ / "fw.bin").string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), file.size());
        Screen shown;
        DownloadRun run(shown);
        run.SetProduct(c.product);
        run.SetFileKind(c.fileKind);
        run.SetTraceLog(trace.get());
        ASSERT_TRUE(run.ReadFile(path)) << c.what;
        run.Start();
        ASSERT_TRUE(run.WaitWorker(120000)) << c.what;
        EXPECT_EQ(run.StatusText(), c.status) << c.what;
        // Only successful cases reach the upgrade end; any other status must leave the verdict red
        // and the upgrade unfinished.
        if (std::string(c.status) == "Update done!") {
            EXPECT_EQ(c.device->Flash(), file) << c.what;  // a device-list trailer is sent too
            EXPECT_TRUE(c.device->UpgradeEnded()) << c.what;
        } else {
            EXPECT_FALSE(run.Verdict()) << c.what;
            EXPECT_FALSE(c.device->UpgradeEnded()) << c.what;
        }
        run.Act();
        links_.back()->Stop();
    }
}

// Every failure of the single-device run ends red with a text that says so; a refused time
// stamp, region table or restart into the loader once left the status line as it was.
TEST_F(DownloadRunTest, EveryFailedStepEndsWithItsFailureText) {
    // Builds either a programmer already in its loader or a new-generation device with the given
    // identity, both returned as SimDevice so one case table holds them.
    auto faulty = [](const std::string& ident, const std::string& spec, bool programmer = false) {
        sim::Faults f;
        EXPECT_TRUE(sim::Faults::Parse(spec, f, nullptr)) << spec;
        if (programmer) {
            sim::ProgrammerDevice::Options o;
            o.startInLoader = true;
            return std::shared_ptr<sim::SimDevice>(std::make_shared<sim::ProgrammerDevice>(o, f));
        }
        sim::NewGenDevice::Options o;
        o.ident = ident;
        return std::shared_ptr<sim::SimDevice>(std::make_shared<sim::NewGenDevice>(o, f));
    };
    // Expands a rule such as "refuse:24" into "refuse:24@0=81,refuse:24@1=81,refuse:24@2=81", one
    // refusal for each attempt.
    auto thrice = [](const std::string& rule) {
        return rule + "@0=81," + rule + "@1=81," + rule + "@2=81";
    };
    const DevTypeInfo newGen = ProductRecord(11, 1, "PQ380");
    const DevTypeInfo programmer = ProductRecord(12, 2, "KORA002");
    const char* kCommunication = "Communication failure, please exit.";
    struct Case {
        const char* what;
        DevTypeInfo product;
        std::shared_ptr<sim::SimDevice> device;
        const char* text;
    } cases[] = {
        {"time stamp refused", newGen, faulty("PQ380|1", thrice("refuse:24")), kCommunication},
        {"region table refused", newGen, faulty("PQ380|1", thrice("refuse:1A")), kCommunication},
        {"restart into the loader refused", programmer, faulty("", thrice("refuse:21"), true),
         kCommunication},
        {"new-generation erase refused", newGen, faulty("PQ380|1", thrice("refuse:2A")),
         "Erase failure, please exit."},
        {"new-generation block refused", newGen, faulty("PQ380|1", thrice("refuse:2C")),
         kCommunication},
        {"new-generation end refused", newGen, faulty("PQ380|1", thrice("refuse:2D")),
         kCommunication},
        {"programmer region table refused", programmer, faulty("", thrice("refuse:1A"), true),
         kCommunication},
    };
    for (const auto& c : cases) {
        Plug(c.device, 3);
        const Bytes file = MakeUpdateFile(c.product, Body(3000, 3), c.product.DevName);
        const std::string path = (dir_ / "fw.bin").string();
        WriteBytes(path, file);
        Screen shown;
        {
            DownloadRun run(shown);
            run.SetProduct(c.product);
            // The file kind follows the product's USB type: Programmer images for programmer
            // products, Application images otherwise.
            run.SetFileKind(c.product.USBType == ProtocolKind::Programmer ? ImageKind::Programmer
                                                                          : ImageKind::Application);
            run.SetTraceLog(trace.get());
            ASSERT_TRUE(run.ReadFile(path)) << c.what;
            run.Start();
            ASSERT_TRUE(run.WaitWorker(120000)) << c.what;
            EXPECT_EQ(run.StatusText(), c.text) << c.what;
            EXPECT_FALSE(run.Verdict()) << c.what;
            // The observer's last verdict must be red too, not only the run's own state.
            EXPECT_FALSE(shown.lastVerdict) << c.what;
            // Over: the one action left closes the run.
            EXPECT_EQ(run.ActionCaption(), "ok") << c.what;
            EXPECT_TRUE(run.ActionEnabled()) << c.what;
        }
        links_.back()->Stop();
    }
}

// Cancel pressed while the run still looks for the handheld (here: while a silent port is
// asked first) stops it there: the programmer found afterwards is never restarted, erased or
// written.
TEST_F(DownloadRunTest, CancelWhileLookingForTheHandheldNeverReachesIt) {
    // COM3 holds a scripted device that waits until released; the programmer sits on COM4.
    auto silent = std::make_shared<Held<ScriptedDevice>>();
    Plug(silent, 3);
    auto dev = std::make_shared<sim::ProgrammerDevice>(sim::ProgrammerDevice::Options{});
    Plug(dev, 4);
    const DevTypeInfo product = ProductRecord(12, 2, "KORA002");
    const std::string path = (dir_ / "fw.bin").string();
    WriteBytes(path, MakeUpdateFile(product, Body(3000, 3), ""));
    struct Ended : Screen {
        void OnRunEnded() override {
            std::lock_guard<std::mutex> lock(m);
            ended = true;
            cv.notify_all();
        }
        bool ended = false;
    } shown;
    DownloadRun run(shown);
    run.SetProduct(product);
    run.SetFileKind(ImageKind::Programmer);
    run.SetTraceLog(trace.get());
    // The file's own name query finds the programmer before the test holds the silent port.
    silent->Release();
    ASSERT_TRUE(run.ReadFile(path));
    auto held = std::make_shared<Held<ScriptedDevice>>();
    // The first link, COM3's, is stopped and replaced by a fresh held device, so the search that
    // Start begins stops at COM3 before it reaches COM4.
    links_.front()->Stop();
    Plug(held, 3);
    run.Start();
    ASSERT_TRUE(held->WaitHeld());
    // Cancel is pressed while the run is held at COM3; releasing the device afterwards lets the
    // worker reach OnRunEnded.
    EXPECT_EQ(run.Act(), DownloadRun::Outcome::Cancelled);
    held->Release();
    ASSERT_TRUE(WaitUntil(shown.m, shown.cv, [&] { return shown.ended; }));
    // Cancelled before reaching it, the programmer shows no restart, no loader and no stored
    // block.
    EXPECT_EQ(dev->Restarts(), 0);
    EXPECT_FALSE(dev->InLoader());
    EXPECT_EQ(dev->BlocksStored(), 0);
    EXPECT_FALSE(shown.Saw("Erase flash....   please wait 30 seconds"));
}

// A window loads the file with StartReadFile: the programmer's name query runs on the run's
// thread while the caller goes on, and the result comes through the observer. Closing breaks
// the query off and nothing reaches the device after it.
TEST_F(DownloadRunTest, AsynchronousReadFileAsksTheProgrammerOffTheCallersThread) {
    const DevTypeInfo product = ProductRecord(13, 2, "KORA003");
    const Bytes body = Body(3000, 5);
    // Each pass plugs a fresh held programmer: the first lets the name query finish, the second
    // closes the run while the query is held.
    for (const bool closeWhileAsking : {false, true}) {
        auto dev = std::make_shared<Held<sim::ProgrammerDevice>>(sim::ProgrammerDevice::Options{});
        Plug(dev, 3);
        const Bytes file = MakeUpdateFile(product, body, "|KORA002");
        const std::string path = (dir_ / "fw.bin").string();
        WriteBytes(path, file);
        Screen shown;
        {
            DownloadRun run(shown);
            run.SetProduct(product);
            run.SetFileKind(ImageKind::Programmer);
            run.SetTraceLog(trace.get());
            // Returns at once; the name query runs on the run's thread and is held by the device.
            run.StartReadFile(path);
            ASSERT_TRUE(dev->WaitHeld());  // the handheld is being asked, and holds its answer
            EXPECT_TRUE(run.Reading());
            // Start is ignored while the file is still being read, so no "Communicating..."
            // appears.
            run.Start();  // too early: nothing starts
            EXPECT_FALSE(shown.Saw("Communicating..."));
            if (closeWhileAsking) {
                // Closing while the name query is held returns Cancelled. The released answer
                // still ends the read with a report, and Reading goes false.
                EXPECT_EQ(run.Close(), DownloadRun::Outcome::Cancelled);
                dev->Release();
                ASSERT_TRUE(shown.WaitFileRead());
                EXPECT_FALSE(run.Reading());
            } else {
                dev->Release();
                ASSERT_TRUE(shown.WaitFileRead());
                EXPECT_EQ(shown.fileRead, std::vector<bool>{true});
                // For a programmer file the loaded length is the whole file, device-list trailer
                // included.
                EXPECT_EQ(run.ImageLength(), file.size());
                run.Start();
                ASSERT_TRUE(run.WaitWorker(120000));
                EXPECT_EQ(run.StatusText(), "Update done!");
                EXPECT_EQ(dev->Flash(), file);
            }
        }
        // Checked after the run is destroyed: a run closed during the name query sent no block to
        // the device.
        if (closeWhileAsking) {
            EXPECT_EQ(dev->BlocksStored(), 0);
        }
        links_.back()->Stop();
    }
}

}  // namespace
}  // namespace kestrix::test
