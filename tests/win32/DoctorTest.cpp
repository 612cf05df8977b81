// kestrix-cli doctor on Windows: the driver of each plugged handheld's port stands in for
// Linux's group, udev and ModemManager checks; a port nobody holds names no holder.

#include <gtest/gtest.h>

#include <algorithm>

#include "TempDir.h"
#include "core/doctor/Doctor.h"
#include "core/platform/PortDiagnosis.h"
#include "core/platform/SerialDrivers.h"

namespace kestrix {
namespace {

TEST(Win32Doctor, TheDriverCheckStandsInForLinuxsOwn) {
    test::TempDir dir;
    doctor::Inputs in;
    in.portMap = (dir / "ports").string();
    const auto checks = doctor::RunChecks(in);
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ(checks.front().id, "driver");
    for (const char* linuxOnly : {"group", "udev-rule", "modemmanager"})
        EXPECT_TRUE(std::none_of(checks.begin(), checks.end(), [&](const doctor::Check& c) {
            return c.id == linuxOnly;
        })) << linuxOnly;
    // No handheld is plugged into this machine.
    const doctor::Check driver = doctor::CheckDriver(in);
    EXPECT_EQ(driver.verdict, doctor::Verdict::Ok);
    EXPECT_EQ(driver.detail, "no handheld is plugged in");
}

TEST(Win32Doctor, APortThatIsNotThereHasNoHolder) {
    EXPECT_TRUE(platform::FindPortHolders("\\\\.\\COM250").empty());
    EXPECT_FALSE(platform::IsPortHeld("\\\\.\\COM250"));
    const auto d = platform::DiagnosePortOpen("\\\\.\\COM250", EACCES, false);
    EXPECT_EQ(d.problem, platform::PortProblem::Busy);
    EXPECT_EQ(d.sentence,
              "in use by another program: close the program that uses the port (a terminal "
              "program, say), then try again");
}

}  // namespace
}  // namespace kestrix
