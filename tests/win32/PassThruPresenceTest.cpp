// The pass-through interface on Windows: the marker, or hardware the system lists as present
// (a configured device interface class, a configured USB id); nothing configured is absent.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestrix
