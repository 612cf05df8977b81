/*
 * Tests platform::PassThruPresence. It reports an interface present when a "passthru" marker file
 * exists in the ports folder, or when a device in a sysfs tree has one of the configured
 * vendor:product ids. The file also tests the parsers for ids and interface-class strings, and the
 * lookup of passthru.conf settings. Each test builds its own ports folder, sysfs tree or settings
 * file in a TempDir, so no result depends on the machine's hardware. Environment variables and the
 * process port map are changed only for a test and put back at its end, because later tests read
 * the same process state.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "TempDir.h"
#include "core/device/PassThru.h"
#include "core/platform/PassThruPresence.h"
#include "core/platform/PortMap.h"
#include "core/platform/Settings.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using platform::PassThruPresence;
using UsbId = PassThruPresence::UsbId;

// Parent folders are created first, so a deep sysfs path is written in one call. The stream is a
// temporary that closes at the end of the statement.
void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A sysfs tree with one hub, one device of ids 1a2b:00c4 and one interface entry without ids.
void MakeSysfs(const fs::path& root) {
    fs::path devices = root / "bus/usb/devices";
    // usb1 acts as the hub; no case configures its ids.
    WriteFile(devices / "usb1/idVendor", "1d6b\n");
    WriteFile(devices / "usb1/idProduct", "0002\n");
    WriteFile(devices / "1-1/idVendor", "1a2b\n");
    WriteFile(devices / "1-1/idProduct", "00c4\n");
    // An interface folder with no id files, which the scan must pass over.
    fs::create_directories(devices / "1-1:1.0");
}

TEST(PassThruPresenceTest, MarkerOrConfiguredUsbDevice) {
    test::TempDir dir;
    fs::path ports = dir / "ports";
    fs::path sysfs = dir / "sys";
    fs::create_directories(ports);
    MakeSysfs(sysfs);

    struct Case {
        const char* name;
        bool marker;
        std::vector<UsbId> ids;
        bool present;
    };
    // "other ids" differs from the device in the product alone, then in the vendor alone, so both
    // halves must match. "marker" is present with no ids at all.
    const Case cases[] = {
        {"nothing configured", false, {}, false},
        {"other ids", false, {{0x1a2b, 0x00c5}, {0x1a2c, 0x00c4}}, false},
        {"matching ids", false, {{0x1234, 0x0001}, {0x1a2b, 0x00c4}}, true},
        {"marker", true, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // The marker is set or cleared before each case and cleared after it, so no case inherits
        // another's marker.
        ASSERT_TRUE(PassThruPresence::Mark(ports.string(), c.marker, &error)) << error;
        PassThruPresence presence(ports.string(), sysfs.string(), c.ids);
        EXPECT_EQ(presence.IsPresent(), c.present);
        ASSERT_TRUE(PassThruPresence::Mark(ports.string(), false, &error)) << error;
    }
    std::string error;
    // Mark fails when the ports folder is missing, and its error names the marker path it could
    // not write.
    EXPECT_FALSE(PassThruPresence::Mark((dir / "none").string(), true, &error));
    EXPECT_NE(error.find("none/passthru"), std::string::npos) << error;
    // Missing folders are simply "not present".
    EXPECT_FALSE(
        PassThruPresence((dir / "none").string(), (dir / "none").string(), {{0x1a2b, 0x00c4}})
            .IsPresent());
}

TEST(PassThruPresenceTest, ParsesConfiguredIds) {
    // Hex case is ignored, and a space after the comma is allowed.
    EXPECT_EQ(PassThruPresence::ParseUsbIds("1A2B:00c4, 0001:ffff"),
              (std::vector<UsbId>{{0x1a2b, 0x00c4}, {0x0001, 0xffff}}));
    // Each item is dropped: five hex digits, non-hex digits, no colon, an empty vendor, an empty
    // product. That leaves an empty list.
    EXPECT_EQ(PassThruPresence::ParseUsbIds("12345:0001,zz:01,0001,:1,1:"), std::vector<UsbId>{});
    EXPECT_EQ(PassThruPresence::ParseUsbIds(""), std::vector<UsbId>{});
}

TEST(PassThruPresenceTest, ParsesConfiguredInterfaceClasses) {
    using Class = PassThruPresence::InterfaceClass;
    // The expected value of the class strings below, split into a 32-bit field, two 16-bit fields
    // and eight bytes.
    const Class ports{0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    // Braces and surrounding spaces are optional, and hex case is ignored, so both spellings parse
    // to the same value.
    EXPECT_EQ(PassThruPresence::ParseInterfaceClasses(
                  " {4D36E978-E325-11CE-BFC1-08002BE10318} ,4d36e978-e325-11ce-bfc1-08002be10318"),
              (std::vector<Class>{ports, ports}));
    // Wrong lengths, misplaced dashes, a brace alone, a sign or a non-digit: skipped.
    EXPECT_EQ(PassThruPresence::ParseInterfaceClasses(
                  "4D36E978-E325-11CE-BFC1-08002BE1031,{4D36E978E-325-11CE-BFC1-08002BE10318},"
                  "{4D36E978-E325-11CE-BFC1-08002BE10318,+D36E978-E325-11CE-BFC1-08002BE10318,"
                  "4D36E978-E325-11CE-BFC1-08002BE1031G"),
              std::vector<Class>{});
}

// FromEnvironment takes its folders from the process-wide PortMap, so removing the marker flips
// the answer. The saved map is restored because other tests share it.
TEST(PassThruPresenceTest, FollowsTheProcessPortMap) {
    test::TempDir dir;
    fs::path ports = dir / "ports";
    WriteFile(ports / "passthru", "");
    platform::PortMap saved = platform::PortMap::Current();
    platform::PortMap::SetCurrent((dir / "sys").string(), ports.string());
    EXPECT_TRUE(PassThruPresence::FromEnvironment().IsPresent());
    fs::remove(ports / "passthru");
    EXPECT_FALSE(PassThruPresence::FromEnvironment().IsPresent());
    platform::PortMap::SetCurrent(saved.sysfsRoot(), saved.folder());
}

}  // namespace
}  // namespace kestrix

namespace kestrix {
namespace {

// The interface is configured without the environment through passthru.conf: the user's file
// over the system's, the variables over both.
TEST(PassThruSettingsTest, VariablesThenTheUsersFile) {
    test::TempDir dir;
    // The user's settings folder, by either system's name for it.
    setenv("XDG_CONFIG_HOME", dir.str().c_str(), 1);
    setenv("APPDATA", dir.str().c_str(), 1);
    // SettingsFiles lists candidate files with the user's first, and its parent's parent must be
    // the temporary folder.
    const fs::path file = platform::SettingsFiles("passthru.conf").front();
    ASSERT_EQ(file.parent_path().parent_path(), fs::path(dir.str()));
    // A comment line is ignored, and padded keys and values are trimmed. Two library lines check
    // which one wins.
    WriteFile(file,
              "# interface\n  library = /opt/vci/libj2534.so "
              "\nusb-ids=1a2b:00c4\nlibrary=/opt/vci/lib2.so\n");
    // Owner-only mode, so the file is read rather than passed over as in the next test.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    // With both variables unset, the file is the only source of the settings.
    unsetenv(CPassThru::kLibraryEnv);
    unsetenv(PassThruPresence::kUsbIdsEnv);

    CPassThru::LibraryChoice choice = CPassThru::ChooseLibrary();
    EXPECT_EQ(choice.path, "/opt/vci/lib2.so");  // the later line wins
    EXPECT_EQ(fs::path(choice.source), file);
    const auto ids =
        platform::LookUpSetting("passthru.conf", "usb-ids", PassThruPresence::kUsbIdsEnv);
    EXPECT_EQ(PassThruPresence::ParseUsbIds(ids.setting.value),
              (std::vector<UsbId>{{0x1a2b, 0x00c4}}));

    // The variable overrides the file, and the choice names the variable as its source.
    setenv(CPassThru::kLibraryEnv, "/elsewhere/lib.so", 1);
    choice = CPassThru::ChooseLibrary();
    EXPECT_EQ(choice.path, "/elsewhere/lib.so");
    EXPECT_EQ(choice.source, CPassThru::kLibraryEnv);
    unsetenv(CPassThru::kLibraryEnv);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("APPDATA");
}

// Where a file's mode says who may write it (Linux), one that others may write is not read.
TEST(PassThruSettingsTest, AFileOthersMayWriteIsPassedOver) {
    test::TempDir dir;
    const fs::path file = dir / "kestrix" / "passthru.conf";
    WriteFile(file, "library=/opt/vci/lib2.so\n");
    // Group write permission makes the file unreadable to the lookup. The choice falls back to
    // "default" and lists the one file it passed over, with the reason.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
    setenv("XDG_CONFIG_HOME", dir.str().c_str(), 1);
    unsetenv(CPassThru::kLibraryEnv);
    const CPassThru::LibraryChoice choice = CPassThru::ChooseLibrary();
    EXPECT_EQ(choice.source, "default");
    ASSERT_EQ(choice.passedOver.size(), 1u);
    EXPECT_NE(choice.passedOver[0].find("may be written by its group"), std::string::npos);
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace kestrix
