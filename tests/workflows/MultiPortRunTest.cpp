/*
 * Tests of MultiPortRun, which writes a list of update images to handhelds on several ports and
 * shows one row per port and image. Screen stands in for the dialog: it keeps its own copy of the
 * rows from the observer calls alone, plus the order of every status, button state, message and
 * check result. The fixture writes images named a.bin, b.bin and so on into the test folder. It
 * then sets up a run in the order the run needs: device, image checks, folder, names, port list
 * and attempt log, then BuildRows. Tests then press StartOrRetry, wait with Finish, and compare
 * rows, the screen's copy, the history rows and the simulated devices' flash.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "HistoryProbe.h"
#include "PortRunFixtures.h"
#include "ProcessIo.h"
#include "core/packages/ConfigHelper.h"
#include "core/shell/TraceLog.h"
#include "core/workflows/MultiPortRun.h"
#include "core/workflows/PortWatch.h"
#include "sim/lib/NewGenDevice.h"
#include "sim/lib/ProgrammerDevice.h"

namespace kestrix::test {
namespace {

// Final row statuses are compared as exact strings, padding included, so a change to their spacing
// breaks these tests.
constexpr const char* kOk = "OK     : Update done!";
constexpr const char* kFailure = "NG               : Failure!";

// Mirrors the dialog's list from the observer's calls alone, and keeps every status each row
// was given.
class Screen : public MultiPortObserver {
  public:
    // One entry of the status log: which pair was given which text.
    struct Status {
        std::string port, file, text;
    };
    // Rows are only ever appended in these tests, so the index must equal the current count; a row
    // inserted anywhere else fails the test here.
    void OnRowAdded(size_t index, const std::string& port, const std::string& file,
                    const std::string& status) override {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(index, rows.size());
        rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(index), {port, file, status});
        cv.notify_all();
    }
    // ASSERT_LT in a void method only returns early, so an out-of-range index is reported and
    // leaves both rows and log untouched.
    void OnRowStatus(size_t index, const RowStatus& status) override {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_LT(index, rows.size());
        rows[index].status = status.text;
        // Unlike rows, which keep only the latest text, the log keeps every status in arrival
        // order, so tests can check the steps a pair went through.
        log.push_back({rows[index].port, rows[index].file, status.text});
        cv.notify_all();
    }
    // Rows are removed by index, and later rows shift down, the same way the run's own list shifts
    // when a port goes away.
    void OnRowRemoved(size_t index) override {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_LT(index, rows.size());
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(index));
        cv.notify_all();
    }
    // Each caption and enabled state is kept in order, so a test can see that the button was
    // disabled at the start of a run.
    void OnStartAction(const std::string& caption, bool enabled) override {
        std::lock_guard<std::mutex> lock(m);
        buttons.push_back({caption, enabled});
    }
    void OnMessage(const std::string& text) override {
        std::lock_guard<std::mutex> lock(m);
        messages.push_back(text);
    }
    // Counted under the lock and announced on cv, like row changes, so a waiter can wake on it.
    void OnRunEnded() override {
        std::lock_guard<std::mutex> lock(m);
        ++runsEnded;
        cv.notify_all();
    }
    // Each check result is appended; an empty refusedPath goes with a passed list.
    void OnFilesValidated(bool ok, const std::string& refusedPath) override {
        std::lock_guard<std::mutex> lock(m);
        validated.push_back({ok, refusedPath});
        cv.notify_all();
    }
    // Returns the texts of one port and image pair in the order they arrived, taken from the full
    // log rather than the current rows.
    std::vector<std::string> TextsOf(const std::string& port, const std::string& file) {
        std::lock_guard<std::mutex> lock(m);
        std::vector<std::string> out;
        for (const auto& s : log)
            if (s.port == port && s.file == file) out.push_back(s.text);
        return out;
    }
    size_t LogSize() {
        std::lock_guard<std::mutex> lock(m);
        return log.size();
    }
    // A copy taken under the lock, so it can be compared after the lock is released.
    std::vector<MultiPortRun::Row> Mirror() {
        std::lock_guard<std::mutex> lock(m);
        return rows;
    }

    // m guards every field below. cv is notified on row, status, end-of-run and check changes, not
    // on button or message calls.
    std::mutex m;
    std::condition_variable cv;
    std::vector<MultiPortRun::Row> rows;
    std::vector<Status> log;
    std::vector<std::pair<std::string, bool>> buttons;
    std::vector<std::string> messages;
    int runsEnded = 0;
    std::vector<std::pair<bool, std::string>> validated;
};

// PortRunFixture supplies dir_, links_, gates_ and the Plug helpers used below.
class MultiPortRunTest : public PortRunFixture {
  protected:
    // Writes the images and makes a run over `ports` with the rows built.
    std::unique_ptr<MultiPortRun> MakeRun(const DevTypeInfo& product,
                                          const std::vector<Bytes>& bodies, PortListSource ports) {
        // Cleared so that each MakeRun names its images from a.bin again.
        names_.clear();
        for (size_t i = 0; i < bodies.size(); ++i) {
            // Image i is named by the letter 'a' + i: two bodies give a.bin and b.bin, and twenty
            // give a.bin through t.bin.
            names_.push_back(std::string(1, static_cast<char>('a' + i)) + ".bin");
            WriteBytes((dir_ / names_.back()).string(), MakeUpdateFile(product, bodies[i], ""));
        }
        // The run reports to the fixture's Screen, so screen's copy follows this run only.
        auto run = std::make_unique<MultiPortRun>(screen);
        // SetDevice comes first because ValidateFile checks each image against the product set
        // here.
        EXPECT_TRUE(run->SetDevice(product));
        for (const auto& name : names_)
            EXPECT_TRUE(run->ValidateFile((dir_ / name).string())) << name;
        run->SetFolder(dir_.str());
        run->SetFileNames(names_);
        run->SetPortList(std::move(ports));
        // The run's attempts go to the history store, where history.Rows() can read them back.
        run->SetAttemptLog(history.log);
        // BuildRows comes after folder, names and ports are set, because the rows pair each listed
        // port with each image.
        run->BuildRows();
        return run;
    }
    // True only if the run became idle within the bound given to WaitIdle.
    static bool Finish(MultiPortRun& run) { return run.WaitIdle(180000); }

    Screen screen;
    // Built after the base class, so dir_ already exists when its path is used.
    HistoryProbe history{dir_.str(), "multiport"};
    std::vector<std::string> names_;
    // First-generation product of type 3 named RK110, matching the names given to the plugged
    // readers.
    const DevTypeInfo product_ = FirstGenProduct(3, "RK110");
};

// Three readers and two images give six rows, ordered image by image: every port's a.bin row comes
// before any b.bin row.
TEST_F(MultiPortRunTest, RowsGoImageByImageAndAFinishedSetStartsNothing) {
    std::vector<std::shared_ptr<sim::FirstGenDevice>> devices;
    for (int com : {3, 4, 5}) devices.push_back(PlugReader(com));
    const Bytes first = Body(3000, 1), second = Body(2500, 2);
    auto run = MakeRun(product_, {first, second}, FixedPortList(PortRecords({3, 4, 5}, "RK110")));

    // Before Start every row reads Ready, in both the run's list and the screen's copy.
    const std::vector<MultiPortRun::Row> ready = {
        {"COM3", "a.bin", "Ready"}, {"COM4", "a.bin", "Ready"}, {"COM5", "a.bin", "Ready"},
        {"COM3", "b.bin", "Ready"}, {"COM4", "b.bin", "Ready"}, {"COM5", "b.bin", "Ready"}};
    EXPECT_EQ(run->Rows(), ready);
    EXPECT_EQ(screen.Mirror(), ready);
    EXPECT_EQ(run->StartCaption(), "Start");

    // The run starts and goes on by itself; Finish waits until it is idle.
    run->StartOrRetry();
    ASSERT_TRUE(Finish(*run));
    for (const auto& row : run->Rows()) EXPECT_EQ(row.status, kOk) << row.port << " " << row.file;
    EXPECT_EQ(screen.Mirror(), run->Rows());
    // With every row done, the caption goes back to Start rather than Try Again.
    EXPECT_EQ(run->StartCaption(), "Start");
    EXPECT_TRUE(run->StartEnabled());
    ASSERT_FALSE(screen.buttons.empty());
    // The first button call of the run disables Start while jobs are working.
    EXPECT_EQ(screen.buttons.front(), (std::pair<std::string, bool>{"Start", false}));
    // Each port took the images in list order: the second one is what its flash holds.
    for (auto& dev : devices) EXPECT_EQ(dev->Flash(), second);
    // Each a.bin pair must begin with Upgrading..., pass the erase and full-percentage steps, and
    // end with the done verdict.
    for (const char* port : {"COM3", "COM4", "COM5"}) {
        auto texts = screen.TextsOf(port, "a.bin");
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.front(), "Upgrading...");
        EXPECT_EQ(texts.back(), kOk);
        EXPECT_NE(std::find(texts.begin(), texts.end(), "Erase flash...."), texts.end());
        EXPECT_NE(std::find(texts.begin(), texts.end(), "Upgrading... 100%"), texts.end());
    }

    // The log size is marked so the next press can be shown to add no status at all.
    const size_t logged = screen.LogSize();
    // Pressing again when every row is done only shows the message and starts no thread.
    run->StartOrRetry();
    EXPECT_EQ(screen.messages, std::vector<std::string>{"All items have been installed."});
    EXPECT_FALSE(run->AnyThreadRunning());
    EXPECT_EQ(screen.LogSize(), logged);
}

// Ten gated readers keep every job waiting in its erase, so the test can see which ports were
// taken before any job ends.
TEST_F(MultiPortRunTest, TenPortsEightAtWorkInByteWiseOrder) {
    std::map<int, std::shared_ptr<GatedFirstGen>> devices;
    std::vector<int> numbers;
    for (int com = 1; com <= 10; ++com) {
        devices[com] = PlugGated(com);
        numbers.push_back(com);
    }
    // One image over ten ports gives ten rows.
    auto run = MakeRun(product_, {Body(2100, 3)}, FixedPortList(PortRecords(numbers, "RK110")));
    run->StartOrRetry();
    // Smallest names first, byte-wise: COM1, COM10, COM2 ... COM7 are taken; COM8 and COM9 wait.
    for (int com : {1, 10, 2, 3, 4, 5, 6, 7})
        ASSERT_TRUE(devices[com]->WaitArrived()) << "COM" << com;
    // Only eight jobs run at a time; with the eight in the erase, COM8 and COM9 still have no job.
    EXPECT_FALSE(devices[8]->Arrived());
    EXPECT_FALSE(devices[9]->Arrived());
    // The eight taken rows show the erase status and the two waiting rows are still Ready.
    for (const auto& row : run->Rows()) {
        const bool waiting = row.port == "COM8" || row.port == "COM9";
        EXPECT_EQ(row.status, waiting ? "Ready" : "Erase flash....") << row.port;
    }
    // Opening every gate lets the eight finish and the two waiting ports be taken after them.
    for (auto& [com, dev] : devices) dev->Open();
    ASSERT_TRUE(Finish(*run));
    for (const auto& row : run->Rows()) EXPECT_EQ(row.status, kOk) << row.port;
    EXPECT_TRUE(devices[8]->Arrived());
    EXPECT_TRUE(devices[9]->Arrived());
}

// COM4 has an RK120 while its port record says RK110, so each of its pairs fails and COM3's
// succeed.
TEST_F(MultiPortRunTest, AWrongDeviceFailsAndTryAgainRerunsOnlyTheFailedRows) {
    auto good = PlugReader(3);
    PlugReader(4, "RK120");
    const Bytes first = Body(2100, 4), second = Body(1000, 5);
    auto run = MakeRun(product_, {first, second}, FixedPortList(PortRecords({3, 4}, "RK110")));
    run->StartOrRetry();
    ASSERT_TRUE(Finish(*run));
    // COM4's failure reaches both images, and each row keeps its own verdict.
    const std::vector<MultiPortRun::Row> afterFirst = {{"COM3", "a.bin", kOk},
                                                       {"COM4", "a.bin", kFailure},
                                                       {"COM3", "b.bin", kOk},
                                                       {"COM4", "b.bin", kFailure}};
    EXPECT_EQ(run->Rows(), afterFirst);
    EXPECT_EQ(screen.TextsOf("COM4", "a.bin"),
              (std::vector<std::string>{"Upgrading...", "Wrong device.", kFailure}));
    // With a failed row left, the caption becomes Try Again and the run is not complete.
    EXPECT_EQ(run->StartCaption(), "Try Again");
    EXPECT_FALSE(run->AllJobsDone());
    // Each of the four attempts is in the history, with the outcome, verdict and handheld name of
    // its port.
    for (const auto& r : history.Rows()) {
        EXPECT_EQ(r.outcome, r.port == "COM4" ? history::Outcome::Failed : history::Outcome::Done);
        EXPECT_EQ(r.verdict, r.port == "COM4" ? kFailure : kOk);
        EXPECT_EQ(r.handheldName, r.port == "COM4" ? "RK120" : "RK110");
    }
    EXPECT_EQ(history.Rows().size(), 4u);

    // The right handheld now sits on COM4.
    links_[1]->Stop();
    // A replacement RK110 reader on COM4 takes the place of the stopped link.
    auto replaced = PlugReader(4);
    // Statuses logged after this mark must all come from the retry.
    const size_t logged = screen.LogSize();
    run->StartOrRetry();
    ASSERT_TRUE(Finish(*run));
    for (const auto& row : run->Rows()) EXPECT_EQ(row.status, kOk) << row.port << " " << row.file;
    EXPECT_EQ(run->StartCaption(), "Start");
    {
        std::lock_guard<std::mutex> lock(screen.m);
        // Every status after the mark is COM4's: the retry reran only the failed rows and left
        // COM3's done rows alone.
        for (size_t i = logged; i < screen.log.size(); ++i) EXPECT_EQ(screen.log[i].port, "COM4");
    }
    // Both handhelds end with the second image, since each port takes the images in list order.
    EXPECT_EQ(replaced->Flash(), second);
    EXPECT_EQ(good->Flash(), second);
}

// The images are read again when the run starts, so a change made after the check is caught then.
TEST_F(MultiPortRunTest, AnImageThatNoLongerLoadsStartsNothing) {
    auto dev = PlugReader(3);
    auto run =
        MakeRun(product_, {Body(1000, 6), Body(1000, 7)}, FixedPortList(PortRecords({3}, "RK110")));
    // The second image changes after it was checked: its header now names another model.
    WriteBytes((dir_ / "b.bin").string(),
               MakeUpdateFile(FirstGenProduct(3, "RK120"), Body(1000, 7), ""));
    // The run refuses to start: the message is shown, no row leaves Ready, and the button stays
    // enabled as Try Again.
    run->StartOrRetry();
    ASSERT_TRUE(Finish(*run));
    EXPECT_EQ(screen.messages, std::vector<std::string>{"Read file fail!"});
    for (const auto& row : run->Rows()) EXPECT_EQ(row.status, "Ready");
    EXPECT_EQ(run->StartCaption(), "Try Again");
    EXPECT_TRUE(run->StartEnabled());
    EXPECT_EQ(dev->UnlockedKind(), -1);  // never reached upgrade mode
}

// ValidateFile alone, with no folder, names or ports set: each case overwrites the same file and
// is checked against product_.
TEST_F(MultiPortRunTest, ListedImagesAreCheckedStrictlyBeforeTheDialogOpens) {
    struct Case {
        const char* what;
        Bytes file;
        bool valid;
    } cases[] = {
        {"the product's image", MakeUpdateFile(product_, Body(100, 1), ""), true},
        {"another model's header", MakeUpdateFile(FirstGenProduct(3, "RK120"), Body(100, 1), ""),
         false},
        {"empty", {}, false},
        {"shorter than the header", {0xAD, 0xB4}, false},
    };
    // The run still needs an observer, even though only checks happen here.
    MultiPortRun run(screen);
    ASSERT_TRUE(run.SetDevice(product_));
    for (const auto& c : cases) {
        const std::string path = (dir_ / "fw.bin").string();
        WriteBytes(path, c.file);
        EXPECT_EQ(run.ValidateFile(path), c.valid) << c.what;
    }
    // A path with no file is refused like a bad image.
    EXPECT_FALSE(run.ValidateFile((dir_ / "missing.bin").string()));
    DevTypeInfo unknownFamily = product_;
    // A protocol value outside the known families makes SetDevice refuse the product.
    unknownFamily.USBType = static_cast<ProtocolKind>(9);
    EXPECT_FALSE(run.SetDevice(unknownFamily));
}

// A window checks the listed images with StartValidateFiles: a programmer product's name query
// runs on the run's thread, once for the whole list, and the first refused image is named.
TEST_F(MultiPortRunTest, AsynchronousCheckOfTheListAsksTheProgrammerOffTheCallersThread) {
    // The held programmer device holds back its answer until Release, which keeps the check
    // visibly in progress.
    const DevTypeInfo product = ProductRecord(13, 2, "KORA003");
    auto dev = std::make_shared<Held<sim::ProgrammerDevice>>(sim::ProgrammerDevice::Options{});
    Plug(dev, 3);
    const std::string good = (dir_ / "a.bin").string(), other = (dir_ / "b.bin").string();
    WriteBytes(good, MakeUpdateFile(product, Body(500, 1), "|KORA002"));
    WriteBytes(other, MakeUpdateFile(product, Body(500, 2), "RK110"));

    MultiPortRun run(screen);
    ASSERT_TRUE(run.SetDevice(product));
    // Of the four paths, other is the only refused one, and it is the name reported.
    run.StartValidateFiles({good, good, other, good});
    // The device is being asked while StartValidateFiles has already returned, so the check runs
    // on the run's thread.
    ASSERT_TRUE(dev->WaitHeld());
    EXPECT_TRUE(run.Validating());
    // A second check is refused while one is in progress.
    EXPECT_FALSE(run.ValidateFile(good));  // one check at a time
    dev->Release();
    // The result arrives through OnFilesValidated, which notifies screen.cv.
    ASSERT_TRUE(WaitUntil(screen.m, screen.cv, [&] { return !screen.validated.empty(); }));
    // Exactly one result for the whole list: failed, naming the first refused image.
    EXPECT_EQ(screen.validated, (std::vector<std::pair<bool, std::string>>{{false, other}}));
    EXPECT_FALSE(run.Validating());

    // A list of passing images reports success with an empty path.
    run.StartValidateFiles({good, good});
    ASSERT_TRUE(WaitUntil(screen.m, screen.cv, [&] { return screen.validated.size() == 2; }));
    EXPECT_EQ(screen.validated.back(), (std::pair<bool, std::string>{true, ""}));
}

// An "aut.ini" lists ".AUT" images: the first generation takes them as data images (UpdateKind
// 1), a "bin.ini" image as the application (0).
TEST_F(MultiPortRunTest, AutListImagesReachTheFirstGenerationAsDataImages) {
    // Each case uses a fresh reader, screen and run, so UnlockedKind and Flash show only that
    // case's image.
    struct Case {
        const char* name;
        int kind;
    } cases[] = {{"fw.AUT", 1}, {"fw.bin", 0}};
    for (const auto& c : cases) {
        auto dev = PlugReader(3);
        const Bytes body = Body(3000, 14);
        WriteBytes((dir_ / c.name).string(), MakeUpdateFile(product_, body, ""));
        // The run is scoped so it is destroyed before the device is examined.
        Screen shown;
        {
            MultiPortRun run(shown);
            ASSERT_TRUE(run.SetDevice(product_));
            run.SetFolder(dir_.str());
            run.SetFileNames({c.name});
            run.SetPortList(FixedPortList(PortRecords({3}, "RK110")));
            run.BuildRows();
            run.StartOrRetry();
            ASSERT_TRUE(Finish(run)) << c.name;
            EXPECT_EQ(run.Rows()[0].status, kOk) << c.name;
        }
        EXPECT_EQ(dev->UnlockedKind(), c.kind) << c.name;
        EXPECT_EQ(dev->Flash(), body) << c.name;
        // Stops this case's link so that the next case can plug a fresh reader on COM3.
        links_.back()->Stop();
    }
}

// A programmer relative closes its port and restarts after each image: the next image's job
// waits the settle before opening it again, so nothing is sent while the handheld restarts.
TEST_F(MultiPortRunTest, TwoImagesIntoAProgrammerRelativeWaitForItsRestart) {
    // Type 27 of family 2 is handled as a programmer relative whose image ends with a device list.
    const DevTypeInfo product = ProductRecord(27, 2, "KORA002");
    auto dev = std::make_shared<sim::ProgrammerDevice>(sim::ProgrammerDevice::Options{});
    Plug(dev, 3);
    const Bytes first = MakeUpdateFile(product, Body(700, 15), "|KORA002");
    const Bytes second = MakeUpdateFile(product, Body(900, 16), "|KORA002");
    WriteBytes((dir_ / "a.bin").string(), first);
    WriteBytes((dir_ / "b.bin").string(), second);
    MultiPortRun run(screen);
    ASSERT_TRUE(run.SetDevice(product));
    run.SetFolder(dir_.str());
    run.SetFileNames({"a.bin", "b.bin"});
    run.SetPortList(FixedPortList(PortRecords({3}, "KORA002")));
    run.BuildRows();
    run.StartOrRetry();
    ASSERT_TRUE(Finish(run));
    EXPECT_EQ(run.Rows(),
              (std::vector<MultiPortRun::Row>{{"COM3", "a.bin", kOk}, {"COM3", "b.bin", kOk}}));
    // No frame arrived while the device was restarting between the two images.
    EXPECT_EQ(dev->FramesWhileRestarting(), 0);
    EXPECT_EQ(dev->Flash(), second);
}

// A long list is not read into memory up front: when the first handheld erases for the first
// image, only that image has been read.
TEST_F(MultiPortRunTest, ImagesAreReadWhenTheirFirstJobNeedsThem) {
    // A gated reader stops the job at its erase, the point where the read count is taken.
    auto dev = PlugGated(3);
    std::vector<Bytes> bodies;
    // Twenty images of 256 KiB each, 5 MiB in all, chosen so that reading them all would pass the
    // 2 MiB bound below.
    for (uint8_t i = 0; i < 20; ++i) bodies.push_back(Body(256 * 1024, i));
    const std::optional<uint64_t> before = BytesReadSoFar();
    // The test needs the process's read count; without it nothing can be measured.
    if (!before) GTEST_SKIP() << "this system keeps no count of the bytes a process reads";
    auto run = MakeRun(product_, bodies, FixedPortList(PortRecords({3}, "RK110")));
    run->StartOrRetry();
    ASSERT_TRUE(dev->WaitArrived());
    EXPECT_LT(*BytesReadSoFar() - *before, 2u * 1024 * 1024);  // 20 images are 5 MiB
    // Opens the gate muted, then closes the run, since only the reading was under test.
    dev->Open(/*mute=*/true);
    run->Close();
}

// Each case runs one image on COM3 and expects its own failure verdict, with Try Again as the
// caption.
TEST_F(MultiPortRunTest, FailuresGiveTheirVerdicts) {
    struct Case {
        const char* what;
        // With 0 nothing is plugged, so opening the port fails.
        int plugged;  // 0: nothing on the port
        std::string faults;
        const char* verdict;
    } cases[] = {
        {"erase refused", 3, "wrong:C2@0,wrong:C2@1,wrong:C2@2", "NG     : Erase failure"},
        {"pulled after a block", 3, "unplug-after-block:0", "NG     : Write failure!"},
        {"nothing on the port", 0, "", "NG     : Open Com failure!"},
    };
    for (const auto& c : cases) {
        // The fault string goes to the simulated reader and sets how it misbehaves.
        if (c.plugged) PlugReader(c.plugged, "RK110", c.faults);
        Screen shown;
        {
            MultiPortRun run(shown);
            const std::string name = "fw.bin";
            WriteBytes((dir_ / name).string(), MakeUpdateFile(product_, Body(5000, 8), ""));
            ASSERT_TRUE(run.SetDevice(product_));
            run.SetFolder(dir_.str());
            run.SetFileNames({name});
            run.SetPortList(FixedPortList(PortRecords({3}, "RK110")));
            run.BuildRows();
            run.StartOrRetry();
            ASSERT_TRUE(Finish(run)) << c.what;
            ASSERT_EQ(run.Rows().size(), 1u);
            EXPECT_EQ(run.Rows()[0].status, c.verdict) << c.what;
            EXPECT_EQ(run.StartCaption(), "Try Again") << c.what;
        }
        // Every link is stopped so the next case starts with COM3 free.
        for (auto& link : links_) link->Stop();
    }
}

// A 4097-byte image in first-generation products of two types gives different block counts and
// progress steps.
TEST_F(MultiPortRunTest, BlockCountsOfA4097ByteImage) {
    struct Case {
        DevTypeInfo product;
        int blocks;
        std::vector<std::string> percents;
    } cases[] = {
        {FirstGenProduct(8, "RK110"),
         5,
         {"Upgrading... 20%", "Upgrading... 40%", "Upgrading... 60%", "Upgrading... 80%",
          "Upgrading... 100%"}},
        {FirstGenProduct(3, "RK110"),
         3,
         {"Upgrading... 33%", "Upgrading... 66%", "Upgrading... 100%"}},
    };
    for (const auto& c : cases) {
        auto dev = PlugReader(3);
        Screen shown;
        const Bytes body = Body(4097, 9);
        {
            MultiPortRun run(shown);
            WriteBytes((dir_ / "fw.bin").string(), MakeUpdateFile(c.product, body, ""));
            ASSERT_TRUE(run.SetDevice(c.product));
            run.SetFolder(dir_.str());
            run.SetFileNames({"fw.bin"});
            run.SetPortList(FixedPortList(PortRecords({3}, "RK110")));
            run.BuildRows();
            run.StartOrRetry();
            ASSERT_TRUE(Finish(run));
            EXPECT_EQ(run.Rows()[0].status, kOk);
        }
        // BlocksStored counts the blocks the device took; the image itself must still match to the
        // byte.
        EXPECT_EQ(dev->BlocksStored(), c.blocks) << c.product.DevType;
        EXPECT_EQ(dev->Flash(), body);
        std::vector<std::string> percents;
        // Only progress texts are kept, matched by their prefix at position 0.
        for (const auto& t : shown.TextsOf("COM3", "fw.bin"))
            if (t.rfind("Upgrading... ", 0) == 0) percents.push_back(t);
        EXPECT_EQ(percents, c.percents) << c.product.DevType;
        links_.back()->Stop();
    }
}

// The same 4097-byte image through the other families' sequences: the new generation writes it
// in 2048-byte blocks; the programmer in 128-byte blocks, after its restart into its loader
// (DevType 12); and a programmer relative found in its application is switched to its loader
// and reconnected on the same port first.
TEST_F(MultiPortRunTest, OtherFamiliesBlockCountsAndTheProgrammerReconnect) {
    // Short names for fixture helpers that build product records and new-generation devices.
    auto product = ProductRecord;
    auto newGen = NewGenSim;
    // The programmer device starts in its loader or in its application, as the case needs.
    auto programmer = [](bool inLoader) {
        sim::ProgrammerDevice::Options o;
        o.startInLoader = inLoader;
        return std::make_shared<sim::ProgrammerDevice>(o);
    };
    struct Case {
        const char* what;
        DevTypeInfo product;
        std::shared_ptr<sim::NewGenDevice> device;
        std::string deviceList;
        int blocks;
    } cases[] = {
        {"new generation", product(20, 1, "PQ370"), newGen("PQ370|1"), "PQ370", 3},
        {"programmer", product(12, 2, "KORA002"), programmer(true), "", 33},
        {"programmer relative in its application", product(13, 2, "KORA002"), programmer(false),
         "|KORA002", 33},
    };
    // Blocks for 4097 bytes: 2048-byte blocks give 3 (two full blocks and one byte), and 128-byte
    // blocks give 33 (thirty-two full and one byte).
    constexpr size_t kImage = 4097;
    for (const auto& c : cases) {
        Plug(c.device, 3);
        // What is sent is 4097 bytes either way: a device-list trailer is part of the image.
        const size_t trailer = UsesDeviceList(c.product) ? update_file::kTrailerSize : 0;
        const Bytes file = MakeUpdateFile(c.product, Body(kImage - trailer, 13), c.deviceList);
        // Confirms that the whole file is the size the block counts above were worked out from.
        ASSERT_EQ(file.size(), kImage) << c.what;
        WriteBytes((dir_ / "fw.bin").string(), file);
        Screen shown;
        {
            MultiPortRun run(shown);
            ASSERT_TRUE(run.SetDevice(c.product)) << c.what;
            ASSERT_TRUE(run.ValidateFile((dir_ / "fw.bin").string())) << c.what;
            run.SetFolder(dir_.str());
            run.SetFileNames({"fw.bin"});
            run.SetPortList(FixedPortList(PortRecords({3}, c.product.DevName)));
            run.BuildRows();
            run.StartOrRetry();
            ASSERT_TRUE(Finish(run)) << c.what;
            ASSERT_EQ(run.Rows().size(), 1u);
            EXPECT_EQ(run.Rows()[0].status, kOk) << c.what;
        }
        EXPECT_EQ(c.device->BlocksStored(), c.blocks) << c.what;
        // Besides storing the blocks, the device must have been told that the upgrade ended.
        EXPECT_TRUE(c.device->UpgradeEnded()) << c.what;
        int percents = 0;
        for (const auto& t : shown.TextsOf("COM3", "fw.bin"))
            if (t.rfind("Upgrading... ", 0) == 0) ++percents;
        EXPECT_EQ(percents, c.blocks) << c.what;  // every block moves the whole percentage on
        links_.back()->Stop();
    }
}

// Gated readers hold both jobs in their erase while Close runs.
TEST_F(MultiPortRunTest, ClosingDuringARunStopsEveryThreadAndFreezesTheRows) {
    for (int com : {3, 4}) PlugGated(com);
    auto run = MakeRun(product_, {Body(3000, 10)}, FixedPortList(PortRecords({3, 4}, "RK110")));
    run->StartOrRetry();
    for (auto& g : gates_) ASSERT_TRUE(g->WaitArrived());
    const auto before = run->Rows();
    // Both rows show the erase status when Close is called.
    for (const auto& row : before) EXPECT_EQ(row.status, "Erase flash....");

    const auto start = std::chrono::steady_clock::now();
    // Close returns only after the threads have stopped; the checks below rely on that.
    run->Close();
    // The cancel breaks off the waiting erase: every thread ended by itself, none was abandoned.
    EXPECT_FALSE(run->AnyThreadRunning());
    EXPECT_EQ(run->AbandonedThreads(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // a generous bound

    // Letting the devices go on after Close changes no row, since no job is left to report.
    for (auto& g : gates_) g->Open();
    EXPECT_EQ(run->Rows(), before);
    run->StartOrRetry();  // closed for good
    EXPECT_FALSE(run->AnyThreadRunning());
    EXPECT_EQ(run->Rows(), before);
}

// The port watch tells the run of a device that went: its rows go and the others finish, but
// the run is not complete while the pulled handheld lacks its images: no "All items have been
// installed.", the button offers "Try Again", and once the port is back that reruns its pairs.
TEST_F(MultiPortRunTest, APulledDeviceLeavesTheRunIncompleteUntilItIsBackAndDone) {
    // A catalogue holding the single RK110 product of type 3, so that the port watch recognises
    // the plugged readers.
    auto trace = std::make_unique<CTraceLog>(CTraceLog::Clock{}, dir_.str());
    CConfigHelper catalogue(trace.get());
    ASSERT_TRUE(catalogue.LoadConfigFromMemory(
        "<root><Version>V1.00</Version><Device><DevType>3</DevType><ShowName>RK110</ShowName>"
        "<DevName>RK110</DevName><USBType>0</USBType></Device></root>"));
    // Scans is notified as the watch scans, which lets the test wait for COM4 to be seen again.
    Scans scans;
    std::map<int, std::shared_ptr<GatedFirstGen>> devices;
    for (int com : {3, 4, 5}) devices[com] = PlugGated(com);
    std::unique_ptr<MultiPortRun> run;  // outlives the watch, whose hooks reach it
    PortWatch watch(catalogue, scans, trace.get());
    // One scan before the run so that all three readers are known when the rows are built.
    watch.Scan();
    ASSERT_EQ(watch.Get().connected.size(), 3u);
    const Bytes first = Body(3000, 11), second = Body(1200, 12);

    // The port list comes from the watch, so the ports the run uses follow what the watch sees.
    run = MakeRun(product_, {first, second}, WatchedPortList(watch));
    // The hooks let the watch tell the run that a port went.
    watch.SetRunHooks(run->WatchHooks());
    watch.Start();
    run->StartOrRetry();
    for (auto& [com, dev] : devices) ASSERT_TRUE(dev->WaitArrived());

    // COM4 is pulled while its handheld erases.
    Pull(4);
    // Waits until the screen's copy has lost every COM4 row, the sign that the run acted on the
    // pull.
    ASSERT_TRUE(WaitUntil(screen.m, screen.cv, [&] {
        return std::none_of(screen.rows.begin(), screen.rows.end(),
                            [](const auto& r) { return r.port == "COM4"; });
    }));
    // The pulled handheld's gate is opened muted, then the others are let through.
    devices[4]->Open(/*mute=*/true);
    devices[3]->Open();
    devices[5]->Open();
    ASSERT_TRUE(Finish(*run));
    const std::vector<MultiPortRun::Row> left = {{"COM3", "a.bin", kOk},
                                                 {"COM5", "a.bin", kOk},
                                                 {"COM3", "b.bin", kOk},
                                                 {"COM5", "b.bin", kOk}};
    EXPECT_EQ(run->Rows(), left);
    EXPECT_EQ(screen.Mirror(), left);
    // The run is incomplete because COM4 still lacks its images, even though every row shown is
    // done.
    EXPECT_FALSE(run->AllJobsDone());
    EXPECT_EQ(run->StartCaption(), "Try Again");
    // NotDone keeps COM4's pairs as they stood: a.bin where its erase stopped, b.bin never
    // started.
    EXPECT_EQ(run->NotDone(), (std::vector<MultiPortRun::Row>{{"COM4", "a.bin", "Erase flash...."},
                                                              {"COM4", "b.bin", "Ready"}}));
    // The pulled pair is recorded where it stopped; the pair never started is not an attempt.
    const history::UpgradeRecord pulled = history.RowOf("COM4");
    // The pulled attempt keeps the status it had when the port went as its verdict.
    EXPECT_EQ(pulled.outcome, history::Outcome::Pulled);
    EXPECT_EQ(pulled.verdict, "Erase flash....");
    EXPECT_EQ(pulled.fileName, "a.bin");
    // Five history rows: four done attempts on COM3 and COM5, plus the pulled one.
    EXPECT_EQ(history.Rows().size(), 5u);

    // Pressed while COM4 is still away: nothing is claimed installed, nothing is left behind.
    run->StartOrRetry();
    // With COM4 absent the press adds no message, and both of its pairs stay not done.
    ASSERT_TRUE(Finish(*run));
    EXPECT_TRUE(screen.messages.empty());
    EXPECT_EQ(run->StartCaption(), "Try Again");
    EXPECT_EQ(run->NotDone().size(), 2u);

    // The handheld is back on COM4: "Try Again" brings its pairs back and writes them.
    auto back = PlugReader(4);
    // Waits under scans.m, for at most 120 seconds, until a scan lists COM4 again.
    std::unique_lock<std::mutex> lock(scans.m);
    ASSERT_TRUE(scans.cv.wait_for(lock, 120s, [&] {
        const auto connected = watch.Get().connected;
        return std::any_of(connected.begin(), connected.end(),
                           [](const DevTypeInfo& d) { return d.DevId == "COM4"; });
    }));
    lock.unlock();
    // Try Again brings back COM4's two rows and writes both images.
    run->StartOrRetry();
    ASSERT_TRUE(Finish(*run));
    EXPECT_TRUE(run->AllJobsDone());
    EXPECT_TRUE(run->NotDone().empty());
    EXPECT_EQ(run->StartCaption(), "Start");
    // The returned rows come after the existing ones, in image order.
    std::vector<MultiPortRun::Row> all = left;
    all.push_back({"COM4", "a.bin", kOk});
    all.push_back({"COM4", "b.bin", kOk});
    EXPECT_EQ(run->Rows(), all);
    EXPECT_EQ(screen.Mirror(), all);
    EXPECT_EQ(back->Flash(), second);
    // Only now does a press report that every item is installed.
    run->StartOrRetry();
    EXPECT_EQ(screen.messages, std::vector<std::string>{"All items have been installed."});
    // The hooks are cleared before the watch and the run are destroyed.
    watch.ClearRunHooks();
}

}  // namespace
}  // namespace kestrix::test
