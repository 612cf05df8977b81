/*
 * Tests the doctor's diagnosis checks against a small world built in a temporary folder. World
 * points every Inputs path into that folder and offers helpers that each create one condition.
 * kCases pairs a set-up with one check function, the verdict it must give, and parts of the detail
 * and fix that must appear; each case runs in a fresh World. The lock-file test puts a
 * pseudo-terminal behind a port-map link and a lock file beside it, then requires CheckPorts'
 * report to hold only printable ASCII bytes. PassThruSettings changes process environment
 * variables, and World's destructor undoes part of that, so only one World should be alive at a
 * time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include "Pty.h"
#include "TempDir.h"
#include "core/doctor/Doctor.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using doctor::Check;
using doctor::Inputs;
using doctor::Verdict;

// Missing parent folders are created first, so a case can place a file deep in the fake tree with
// one call; an existing file is truncated.
void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A small world for the checks: its own /proc, sysfs, udev database and rule folders, so each
// case sets up exactly the condition it names.
struct World {
    // Every path in `in` lies under this folder, so nothing a case writes outlives its World.
    test::TempDir dir;
    Inputs in;
    // Only proc and sysfs are created here. The udev data, rule and port-map folders stay absent
    // until a case writes into them, and that absence is itself a condition that cases such as "no
    // port-map folder yet" check.
    World() {
        in.proc = (dir / "proc").string();
        in.sysfs = (dir / "sys").string();
        in.udevData = (dir / "udev-data").string();
        in.udevRuleDirs = {(dir / "rules").string()};
        in.portMap = (dir / "ports").string();
        fs::create_directories(in.proc);
        fs::create_directories(in.sysfs);
    }
    // Runs only after PassThruSettings: it removes XDG_CONFIG_HOME, and puts back the library
    // variable only when a non-empty value was saved.
    ~World() {
        if (settingsSet) {
            unsetenv("XDG_CONFIG_HOME");
            if (!savedLibraryEnv.empty())
                setenv("KESTRIX_PASSTHRU_LIB", savedLibraryEnv.c_str(), 1);
        }
    }
    // The user's settings file of the pass-through interface, with `text`, and no variable over it.
    void PassThruSettings(const std::string& text, mode_t mode = 0600) {
        const fs::path config = dir / "config";
        Write(config / "kestrix" / "passthru.conf", text);
        ::chmod((config / "kestrix" / "passthru.conf").c_str(), mode);
        // With XDG_CONFIG_HOME pointing here, the check looks for the file at
        // config/kestrix/passthru.conf.
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        // The earlier library variable is saved for the destructor. Both variables are then
        // cleared so the settings file is the only source the check can use.
        if (const char* lib = getenv("KESTRIX_PASSTHRU_LIB")) savedLibraryEnv = lib;
        unsetenv("KESTRIX_PASSTHRU_LIB");
        unsetenv("KESTRIX_PASSTHRU_USB_IDS");
        settingsSet = true;
    }
    // A copy of our simulated library in a folder of `mode`.
    std::string LibraryIn(mode_t mode) {
        const fs::path folder = dir / "lib";
        fs::create_directories(folder);
        // copy_file throws if the target already exists, so LibraryIn can be called only once per
        // World.
        fs::copy_file(KESTRIX_PASSTHRU_SIM_LIB, folder / "libj2534.so");
        ::chmod(folder.c_str(), mode);
        return (folder / "libj2534.so").string();
    }
    // A copy of our simulated library in a private folder, named through a link that sits in a
    // folder of `mode`.
    std::string LibraryLinkedFrom(mode_t mode) {
        // The library itself sits in a folder only its owner may use, so the mode of the link's
        // folder is the only thing under test.
        const std::string library = LibraryIn(0700);
        const fs::path folder = dir / "links";
        fs::create_directories(folder);
        fs::create_symlink(library, folder / "libj2534.so");
        ::chmod(folder.c_str(), mode);
        return (folder / "libj2534.so").string();
    }
    // Gates the destructor's environment cleanup.
    bool settingsSet = false;
    std::string savedLibraryEnv;
    void RunningProcess(int pid, const std::string& name) {
        // Fakes /proc/<pid>/comm, with the trailing newline the kernel writes.
        Write(dir / "proc" / std::to_string(pid) / "comm", name + "\n");
    }
    // Uses doctor::kUdevRuleName so the file name is the one the check looks for.
    void RuleInstalled() { Write(dir / "rules" / doctor::kUdevRuleName, "# rule\n"); }
    // A handheld's CDC port as sysfs shows it: the tty, its interface and the USB device.
    void HandheldPlugged(bool ignoredByModemManager) {
        // Builds USB device 1-1 with vendor and product ids, interface 1-1:1.0 holding tty ttyACM0
        // (device number 166:0), a class/tty link to it, and a device link back to the interface.
        const fs::path usb = dir / "sys" / "devices" / "usb1" / "1-1";
        Write(usb / "idVendor", "0483\n");
        Write(usb / "idProduct", "5740\n");
        fs::create_directories(usb / "1-1:1.0" / "tty" / "ttyACM0");
        Write(usb / "1-1:1.0" / "tty" / "ttyACM0" / "dev", "166:0\n");
        fs::create_directories(dir / "sys" / "class" / "tty");
        fs::create_directory_symlink(usb / "1-1:1.0" / "tty" / "ttyACM0",
                                     dir / "sys" / "class" / "tty" / "ttyACM0");
        fs::create_directory_symlink(usb / "1-1:1.0",
                                     usb / "1-1:1.0" / "tty" / "ttyACM0" / "device");
        // The udev database entry is named after the character device number ("c" + 166:0). The
        // ModemManager ignore property is added only when asked for.
        Write(dir / "udev-data" / "c166:0",
              std::string("E:ID_VENDOR_ID=0483\n") +
                  (ignoredByModemManager ? "E:ID_MM_DEVICE_IGNORE=1\n" : ""));
    }
};

struct Case {
    const char* name;
    std::function<void(World&)> setUp;
    std::function<Check(const Inputs&)> check;
    Verdict verdict;
    // find("") returns 0, so an empty `found` always passes.
    const char* found;  // a part of the detail that must be there (empty: not checked)
    // Checked by its first character: an empty `fix` requires the check's fix to be empty.
    const char* fix;    // a part of the fix that must be there (empty: there must be no fix)
};

const Case kCases[] = {
    {"a missing catalogue", [](World& w) { w.in.catalogue = (w.dir / "device.xml").string(); },
     doctor::CheckCatalogue, Verdict::Problem, "no device catalogue at ",
     "reinstall the kestrix package"},
    {"a catalogue that is not one",
     [](World& w) {
         w.in.catalogue = (w.dir / "device.xml").string();
         Write(w.in.catalogue, "<root><Device>");
     },
     doctor::CheckCatalogue, Verdict::Problem, "is not a valid device catalogue", "--catalogue"},
    {"the shipped catalogue", [](World& w) { w.in.catalogue = KESTRIX_CATALOGUE; },
     doctor::CheckCatalogue, Verdict::Ok, "device.xml", ""},
    {"a missing pass-through library",
     [](World& w) { w.in.passThruLibrary = (w.dir / "libnone.so").string(); },
     doctor::CheckPassThru, Verdict::Warning,
     "the OBD handheld on the vehicle interface cannot be upgraded", "KESTRIX_PASSTHRU_LIB"},
    {"no pass-through interface configured", [](World&) {}, doctor::CheckPassThru, Verdict::Ok,
     "no pass-through interface configured", ""},
    {"a pass-through library without the J2534 names",
     [](World& w) { w.in.passThruLibrary = KESTRIX_PASSTHRU_INCOMPLETE_LIB; },
     doctor::CheckPassThru, Verdict::Problem, " lacks PassThru", "J2534 library"},
    {"a pass-through library named by a relative path",
     [](World& w) { w.in.passThruLibrary = "libj2534.so"; }, doctor::CheckPassThru,
     Verdict::Problem, "is not an absolute path", "absolute path"},
    {"our simulated pass-through library",
     [](World& w) { w.in.passThruLibrary = KESTRIX_PASSTHRU_SIM_LIB; }, doctor::CheckPassThru,
     Verdict::Ok, "libkestrix-passthru-sim.so", ""},
    {"a pass-through library in a folder anyone may write to",
     [](World& w) { w.in.passThruLibrary = w.LibraryIn(0777); }, doctor::CheckPassThru,
     Verdict::Problem, "lib may be written by any user", "J2534 library"},
    {"the pass-through interface named in the user's settings file",
     [](World& w) {
         // One line is a comment and one key has spaces around '='. The expected detail shows the
         // settings path and the USB ids that were read.
         w.PassThruSettings(std::string("# the interface\nlibrary = ") + KESTRIX_PASSTHRU_SIM_LIB +
                            "\nusb-ids=1234:abcd\n");
     },
     doctor::CheckPassThru, Verdict::Ok, "kestrix/passthru.conf); interface USB ids: 1234:abcd (",
     ""},
    {"a settings file others may change is not read",
     [](World& w) { w.PassThruSettings("library=/tmp/evil.so\n", 0666); }, doctor::CheckPassThru,
     Verdict::Warning, "settings not read: ", "chmod go-w"},
    {"the unlock patterns of the shipped catalogue",
     [](World& w) { w.in.catalogue = KESTRIX_CATALOGUE; }, doctor::CheckUnlockPatterns, Verdict::Ok,
     "4B 58 55 50 47 / 4B 58 44 41 54 (default)", ""},
    {"unlock patterns a site set, one of them malformed",
     [](World& w) {
         // The root sets a whole-file pattern, and the device sets an UnlockOther value that is
         // not five bytes. The expected detail shows the root pattern, the other pattern at its
         // default, and why the device value was set aside.
         w.in.catalogue = (w.dir / "device.xml").string();
         Write(
             w.in.catalogue,
             "<root UnlockWholeFile=\"01 02 03 04 05\"><Device "
             "UnlockOther=\"12345\"><DevType>3</DevType>"
             "<ShowName>S</ShowName><DevName>RK110</DevName><UpdateFileHeader>H</UpdateFileHeader>"
             "<USBType>0</USBType></Device></root>");
     },
     doctor::CheckUnlockPatterns, Verdict::Warning,
     "RK110: 01 02 03 04 05 / 4B 58 44 41 54 (root; Device UnlockOther is not five hexadecimal "
     "bytes)",
     "five hexadecimal bytes"},
    {"no udev rule", [](World&) {}, doctor::CheckUdevRule, Verdict::Problem, "no 60-kestrix.rules",
     "sudo udevadm control --reload"},
    {"the udev rule installed", [](World& w) { w.RuleInstalled(); }, doctor::CheckUdevRule,
     Verdict::Ok, "60-kestrix.rules", ""},
    {"ModemManager not running", [](World& w) { w.RunningProcess(40, "bash"); },
     doctor::CheckModemManager, Verdict::Ok, "not running", ""},
    {"ModemManager probing a plugged handheld",
     [](World& w) {
         w.RunningProcess(812, "ModemManager");
         w.HandheldPlugged(false);
     },
     doctor::CheckModemManager, Verdict::Problem, "running (pid 812) and does not ignore ttyACM0",
     "sudo systemctl stop ModemManager"},
    {"ModemManager told by the rule to leave the handhelds alone",
     [](World& w) {
         w.RunningProcess(812, "ModemManager");
         w.RuleInstalled();
         w.HandheldPlugged(true);
     },
     doctor::CheckModemManager, Verdict::Ok, "the udev rule tells it to leave the handhelds alone",
     ""},
    {"ModemManager running without the rule",
     [](World& w) { w.RunningProcess(812, "ModemManager"); }, doctor::CheckModemManager,
     Verdict::Warning, "will probe each handheld", "60-kestrix.rules"},
    {"no port-map folder yet", [](World&) {}, doctor::CheckPortMap, Verdict::Ok, "is not there yet",
     ""},
    {"a port-map folder others may change",
     [](World& w) {
         fs::create_directories(w.in.portMap);
         // A folder anyone may write to is a Problem; 0770 below gets the same verdict and fix,
         // and only 0700 is Ok.
         chmod(w.in.portMap.c_str(), 0777);
     },
     doctor::CheckPortMap, Verdict::Problem, "may be changed by other users", "chmod 700 "},
    {"a port-map folder its group may change",
     [](World& w) {
         fs::create_directories(w.in.portMap);
         chmod(w.in.portMap.c_str(), 0770);
     },
     doctor::CheckPortMap, Verdict::Problem, "may be changed by other users", "chmod 700 "},
    {"a pass-through library in a folder its group may write to",
     [](World& w) { w.in.passThruLibrary = w.LibraryIn(0775); }, doctor::CheckPassThru,
     Verdict::Problem, "lib may be written by its group", "J2534 library"},
    {"library= naming a sound library through a link in a folder its group may write to",
     [](World& w) { w.PassThruSettings("library=" + w.LibraryLinkedFrom(0770) + "\n"); },
     doctor::CheckPassThru, Verdict::Problem, "links may be written by its group", "J2534 library"},
    {"a private port-map folder",
     [](World& w) {
         fs::create_directories(w.in.portMap);
         chmod(w.in.portMap.c_str(), 0700);
     },
     doctor::CheckPortMap, Verdict::Ok, "ports", ""},
};

// A fresh World per case keeps each case's files and environment changes from reaching the next
// one.
TEST(Doctor, EachConditionGivesItsVerdictAndFix) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        World world;
        c.setUp(world);
        const Check result = c.check(world.in);
        // Verdicts are compared by name, so a mismatch prints readable names.
        EXPECT_EQ(doctor::VerdictName(result.verdict), std::string(doctor::VerdictName(c.verdict)));
        EXPECT_NE(result.detail.find(c.found), std::string::npos) << result.detail;
        // An empty fix text means the check must offer no fix at all.
        if (*c.fix)
            EXPECT_NE(result.fix.find(c.fix), std::string::npos) << result.fix;
        else
            EXPECT_EQ(result.fix, "");
    }
}

// What the port check finds in the lock folder reaches the terminal with its control bytes
// escaped, and a lock file about another user's process is told, not believed.
TEST(Doctor, LockFilesAndTheProcessesTheyNameAreToldSafely) {
    struct Case {
        const char* what;
        const char* lockFile;
        std::function<void(World&, const fs::path& lockFile)> setUp;
        Verdict verdict;
        std::string found;  // the whole finding, as the report shows it
        const char* fix;    // a part of the report's fix line (empty: none)
        // Such a case is skipped when pid 1 runs as the lock owner, because the lock's claim would
        // then be true.
        bool namesPid1;     // the lock file names root's pid 1 (skipped where it is ours)
    };
    constexpr uid_t kOtherUser = 4243;
    // As root, the lock file is later given to kOtherUser, so its owner differs from pid 1's.
    // Otherwise the test's own user already differs from root.
    const uid_t lockOwner = geteuid() == 0 ? kOtherUser : geteuid();
    const Case cases[] = {
        {"a lock file naming a live process whose name drives the terminal", "4242\n",
         [](World& w, const fs::path&) {
             // The process name is full of terminal control bytes (escape, BEL, 0x9B). The
             // expected fix shows each one as a \xNN escape.
             w.RunningProcess(4242,
                              "\x1b[2J\x1b]0;owned\x07mini\x9b"
                              "31mcom");
         },
         Verdict::Warning, "", "fix: in use by \\x1B[2J\\x1B]0;owned\\x07mini\\x9B31mcom (pid",
         false},
        {"a lock file of one user naming root's pid 1", "1\n",
         [](World& w, const fs::path& lockFile) {
             // The fake /proc/1 links to the real one, so the check sees the real pid 1 and its
             // owner.
             fs::create_directory_symlink("/proc/1", w.dir / "proc" / "1");
             if (geteuid() == 0) {
                 ASSERT_EQ(chown(lockFile.c_str(), kOtherUser, kOtherUser), 0);
             }
         },
         Verdict::Ok,
         " may be opened; a lock file of user " + std::to_string(lockOwner) + " names pid 1", "",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat init {};
        // Prints its own skip line and moves on, instead of using GTEST_SKIP, which would end the
        // whole loop.
        if (c.namesPid1 && (stat("/proc/1", &init) != 0 || init.st_uid == lockOwner)) {
            std::cout << "[  SKIPPED ] " << c.what << ": pid 1 runs as this user\n";
            continue;
        }
        World world;
        test::Pty pty;
        fs::create_directories(world.dir / "ports" / "cdc");
        // The port-map folder is made private so CheckPorts has no folder complaint to add.
        chmod(world.in.portMap.c_str(), 0700);
        fs::create_symlink(pty.node(), world.dir / "ports" / "cdc" / "COM3");
        world.in.lockDirs = {(world.dir / "lock").string()};
        // The lock name is "LCK.." plus the node's last path part; for example, /dev/pts/5 gives
        // LCK..5.
        const fs::path lockFile =
            world.dir / "lock" / ("LCK.." + pty.node().substr(pty.node().rfind('/') + 1));
        Write(lockFile, c.lockFile);
        c.setUp(world, lockFile);

        const auto checks = doctor::CheckPorts(world.in);
        // One COM link gives exactly one check.
        ASSERT_EQ(checks.size(), 1u);
        EXPECT_EQ(doctor::VerdictName(checks[0].verdict),
                  std::string(doctor::VerdictName(c.verdict)));
        if (!c.found.empty()) {
            // The detail is "COM3 (node)" followed by the finding.
            EXPECT_EQ(checks[0].detail, "COM3 (" + pty.node() + ")" + c.found);
        }
        std::string report;
        for (const auto& line : doctor::TextReport(checks)) {
            // Each byte of every report line must be printable ASCII, 0x20 to 0x7E.
            for (unsigned char byte : line)
                EXPECT_TRUE(byte >= 0x20 && byte < 0x7f)
                    << "a raw byte " << int(byte) << " in: " << line;
            report += line + "\n";
        }
        if (*c.fix) {
            EXPECT_NE(report.find(c.fix), std::string::npos) << report;
        }
    }
}

TEST(Doctor, TheHandheldIdsComeFromThePackagesList) {
    // The udev rule is made from the same list: an empty one would leave the handhelds to
    // ModemManager without anyone noticing.
    ASSERT_FALSE(doctor::HandheldUsbIds().empty());
    // A zero vendor or product id would give a rule that matches no handheld.
    for (const auto& id : doctor::HandheldUsbIds()) {
        EXPECT_NE(id.vendor, 0u);
        EXPECT_NE(id.product, 0u);
    }
}

}  // namespace
}  // namespace kestrix
