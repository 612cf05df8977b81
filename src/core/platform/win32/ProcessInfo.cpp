/*
 * Reports the host and user this process runs as, and identifies processes by pid plus creation
 * time so that a reused pid is not taken for a live process. CurrentProcess records such a stamp,
 * and IsProcessRunning reopens the pid and checks both exit state and start time.
 * LocalServerIsThisUser compares the user SIDs of a named pipe's server process and this process.
 */
#include "core/platform/ProcessInfo.h"

#include <windows.h>

#include "core/platform/FileSystem.h"
#include "core/platform/win32/Win32Text.h"

namespace kestrix::platform {

namespace {

// The creation time of a process, in the system's 100 ns ticks.
bool StartOf(HANDLE process, uint64_t* start) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return false;
    *start = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    return true;
}

}  // namespace

std::string HostName() {
    wchar_t name[256] = {};
    DWORD size = static_cast<DWORD>(std::size(name));
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size) || size == 0) return "localhost";
    return win32::Utf8(name, size);
}

std::string UserName() {
    wchar_t name[257] = {};
    DWORD size = static_cast<DWORD>(std::size(name));
    // On success size counts the terminating null, hence size - 1 characters. A count of 1 would
    // mean an empty name, which falls back to the numeric user id.
    if (GetUserNameW(name, &size) && size > 1) return win32::Utf8(name, size - 1);
    return std::to_string(EffectiveUserId());
}

ProcessStamp CurrentProcess() {
    ProcessStamp stamp;
    stamp.pid = GetCurrentProcessId();
    StartOf(GetCurrentProcess(), &stamp.start);
    return stamp;
}

bool IsProcessRunning(const ProcessStamp& stamp) {
    if (stamp.pid <= 0) return false;
    win32::Handle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(stamp.pid)));
    if (!process.valid()) return false;
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code) || code != STILL_ACTIVE) return false;
    uint64_t start = 0;
    // A process that has ended, or a pid now held by a process started at another time, counts as
    // not running.
    return StartOf(process.get(), &start) && start == stamp.start;
}

bool LocalServerIsThisUser(std::intptr_t handle) {
    // Pipe names are the whole machine's: another user may have made the pipe first, under the
    // name this user's copy would listen on.
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(reinterpret_cast<HANDLE>(handle), &pid)) return false;
    win32::Handle server(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!server.valid()) return false;
    const std::vector<BYTE> theirs = win32::UserSidOf(server.get());
    const std::vector<BYTE> ours = win32::UserSidOf(GetCurrentProcess());
    // An empty SID for this process never matches, not even an equally empty one from the server.
    return !ours.empty() && theirs == ours;
}

}  // namespace kestrix::platform
