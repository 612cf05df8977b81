// kestrix-cli doctor on Windows: the driver of each plugged handheld's port stands in for
// Linux's group, udev and ModemManager checks; a port nobody holds names no holder.

#include <gtest/gtest.h>
#include <windows.h>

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
    EXPECT_FALSE(platform::IsPortHeldElsewhere("\\\\.\\COM250"));
    int code = 0;
    EXPECT_FALSE(platform::MayOpenPort("\\\\.\\COM250", &code));
    EXPECT_EQ(code, ENOENT);
    const auto d = platform::DiagnosePortOpen("\\\\.\\COM250", EACCES, false);
    EXPECT_EQ(d.problem, platform::PortProblem::Busy);
    EXPECT_EQ(d.sentence,
              "in use by another program: close the program that uses the port (a terminal "
              "program, say), then try again");
}

// Another process holding a device is named: a child (find.exe, waiting on a pipe for its input)
// is given the null device as its output, as a terminal program holds a COM port.
TEST(Win32Doctor, ADevicesHolderIsNamed) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_NE(nul, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
    SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = readEnd;
    start.hStdOutput = nul;
    start.hStdError = nul;
    PROCESS_INFORMATION child{};
    wchar_t command[] = L"find.exe \"kestrix\"";
    ASSERT_TRUE(CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                               nullptr, &start, &child));
    CloseHandle(readEnd);

    const auto holders = platform::FindPortHolders("\\\\.\\NUL");
    const bool named = std::any_of(holders.begin(), holders.end(), [&](const auto& h) {
        return h.pid == static_cast<int>(child.dwProcessId) && h.name == "find.exe";
    });
    const auto d = platform::DiagnosePortOpen("\\\\.\\NUL", EACCES, false);

    CloseHandle(writeEnd);  // find.exe reads to the end and leaves
    WaitForSingleObject(child.hProcess, 5000);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    CloseHandle(nul);
    EXPECT_TRUE(named) << holders.size() << " holders found";
    ASSERT_TRUE(d.holder.has_value());
    EXPECT_EQ(d.sentence,
              "in use by " + d.holder->name + " (pid " + std::to_string(d.holder->pid) +
                  "): close that program or its connection to the port, then try again");
}

}  // namespace
}  // namespace kestrix
