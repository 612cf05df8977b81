#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "TempDir.h"
#include "core/doctor/Doctor.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using doctor::Check;
using doctor::Inputs;
using doctor::Verdict;

void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A small world for the checks: its own /proc, sysfs, udev database and rule folders, so each
// case sets up exactly the condition it names.
struct World {
    test::TempDir dir;
    Inputs in;
    World() {
        in.proc = (dir / "proc").string();
        in.sysfs = (dir / "sys").string();
        in.udevData = (dir / "udev-data").string();
        in.udevRuleDirs = {(dir / "rules").string()};
        in.portMap = (dir / "ports").string();
        fs::create_directories(in.proc);
        fs::create_directories(in.sysfs);
    }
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
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        if (const char* lib = getenv("KESTRIX_PASSTHRU_LIB")) savedLibraryEnv = lib;
        unsetenv("KESTRIX_PASSTHRU_LIB");
        unsetenv("KESTRIX_PASSTHRU_USB_IDS");
        settingsSet = true;
    }
    // A copy of our simulated library in a folder of `mode`.
    std::string LibraryIn(mode_t mode) {
        const fs::path folder = dir / "lib";
        fs::create_directories(folder);
        fs::copy_file(KESTRIX_PASSTHRU_SIM_LIB, folder / "libj2534.so");
        ::chmod(folder.c_str(), mode);
        return (folder / "libj2534.so").string();
    }
    bool settingsSet = false;
    std::string savedLibraryEnv;
    void RunningProcess(int pid, const std::string& name) {
        Write(dir / "proc" / std::to_string(pid) / "comm", name + "\n");
    }
    void RuleInstalled() { Write(dir / "rules" / doctor::kUdevRuleName, "# rule\n"); }
    // A handheld's CDC port as sysfs shows it: the tty, its interface and the USB device.
    void HandheldPlugged(bool ignoredByModemManager) {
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
    const char* found;  // a part of the detail that must be there (empty: not checked)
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
         chmod(w.in.portMap.c_str(), 0777);
     },
     doctor::CheckPortMap, Verdict::Problem, "may be changed by other users", "chmod 700 "},
    {"a private port-map folder",
     [](World& w) {
         fs::create_directories(w.in.portMap);
         chmod(w.in.portMap.c_str(), 0700);
     },
     doctor::CheckPortMap, Verdict::Ok, "ports", ""},
};

TEST(Doctor, EachConditionGivesItsVerdictAndFix) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        World world;
        c.setUp(world);
        const Check result = c.check(world.in);
        EXPECT_EQ(doctor::VerdictName(result.verdict), std::string(doctor::VerdictName(c.verdict)));
        EXPECT_NE(result.detail.find(c.found), std::string::npos) << result.detail;
        if (*c.fix)
            EXPECT_NE(result.fix.find(c.fix), std::string::npos) << result.fix;
        else
            EXPECT_EQ(result.fix, "");
    }
}

TEST(Doctor, TheHandheldIdsComeFromThePackagesList) {
    // The udev rule is made from the same list: an empty one would leave the handhelds to
    // ModemManager without anyone noticing.
    ASSERT_FALSE(doctor::HandheldUsbIds().empty());
    for (const auto& id : doctor::HandheldUsbIds()) {
        EXPECT_NE(id.vendor, 0u);
        EXPECT_NE(id.product, 0u);
    }
}

}  // namespace
}  // namespace kestrix
