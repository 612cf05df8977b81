// The pass-through interface on Windows: the marker, or hardware the system lists as present
// (a configured device interface class, a configured USB id); nothing configured is absent.

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, whose types it uses.
#include <setupapi.h>

#include "TempDir.h"
#include "core/platform/PassThruPresence.h"

namespace kestrix {
namespace {

using platform::PassThruPresence;

TEST(Win32PassThruPresence, MarkerOrPresentHardwareOfTheConfiguredKind) {
    test::TempDir dir;
    const auto classes = PassThruPresence::ParseInterfaceClasses(
        "{6B29FC40-CA47-1067-B31D-00DD010662DA},4d36e978-e325-11ce-bfc1-08002be10318");
    ASSERT_EQ(classes.size(), 2u);
    // A class nothing registers and a USB id no device has: absent, as is nothing configured.
    PassThruPresence absent(dir.str(), {}, {{0x1a2b, 0x00c4}}, {classes[0]});
    EXPECT_FALSE(absent.IsInterfacePresent());
    EXPECT_FALSE(absent.IsUsbDevicePresent());
    EXPECT_FALSE(absent.IsPresent());
    EXPECT_FALSE(PassThruPresence(dir.str(), {}, {}).IsPresent());

    std::string error;
    ASSERT_TRUE(PassThruPresence::Mark(dir.str(), true, &error)) << error;
    EXPECT_TRUE(absent.IsPresent());
    ASSERT_TRUE(PassThruPresence::Mark(dir.str(), false, &error)) << error;
    EXPECT_FALSE(absent.IsPresent());
}

// A device of the configured class made present: a root device with an interface of that class,
// enabled the way the system marks an enabled interface ("Linked" under its key; Wine reads it
// so). Needs the right to add devices; skipped without it.
TEST(Win32PassThruPresence, ADeviceOfTheConfiguredInterfaceClassIsFound) {
    const auto classes =
        PassThruPresence::ParseInterfaceClasses("{6B29FC40-CA47-1067-B31D-00DD010662DB}");
    ASSERT_EQ(classes.size(), 1u);
    const GUID cls = {0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDB}};
    const GUID deviceClass = {
        0x6B29FC41, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDB}};
    test::TempDir dir;
    PassThruPresence presence(dir.str(), {}, {}, classes);
    EXPECT_FALSE(presence.IsPresent());

    HDEVINFO set = SetupDiCreateDeviceInfoList(&deviceClass, nullptr);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!SetupDiCreateDeviceInfoW(set, L"ROOT\\KESTRIXPASSTHRU\\0000", &deviceClass, nullptr,
                                  nullptr, 0, &device) ||
        !SetupDiRegisterDeviceInfo(set, &device, 0, nullptr, nullptr, nullptr)) {
        SetupDiDestroyDeviceInfoList(set);
        GTEST_SKIP() << "no right to add a device here";
    }
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    ASSERT_TRUE(SetupDiCreateDeviceInterfaceW(set, &device, &cls, nullptr, 0, &iface));
    EXPECT_FALSE(presence.IsInterfacePresent()) << "registered, not enabled";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                              L"System\\CurrentControlSet\\Control\\DeviceClasses\\"
                              L"{6b29fc40-ca47-1067-b31d-00dd010662db}\\##?#ROOT#KESTRIXPASSTHRU#"
                              L"0000#{6b29fc40-ca47-1067-b31d-00dd010662db}\\#\\Control",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD linked = 1;
    RegSetValueExW(key, L"Linked", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&linked),
                   sizeof linked);
    RegCloseKey(key);
    EXPECT_TRUE(presence.IsInterfacePresent());
    EXPECT_TRUE(presence.IsPresent());
    SetupDiRemoveDevice(set, &device);
    SetupDiDestroyDeviceInfoList(set);
    EXPECT_FALSE(presence.IsPresent()) << "the device has gone";
}

}  // namespace
}  // namespace kestrix
