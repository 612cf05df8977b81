#include "core/platform/PortDiagnosis.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include "core/platform/OpenFailure.h"
#include "core/platform/win32/SerialComm.h"
#include "core/platform/win32/Win32Text.h"

namespace kestrix::platform {

// Windows names no holder of a port and has no serial-port groups: the diagnosis tells a port
// another program holds (the system refuses a second opener with "access denied") from one this
// program holds, and one that has gone.

Membership GroupMembership(const std::string&) {
    return Membership::NoSuchGroup;
}

std::vector<PortHolder> FindPortHolders(const std::string&, const DiagnosisRoots&) {
    return {};
}

std::optional<PortHolder> FindProcess(const std::string& name, const std::string&) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
    win32::Handle hold(snapshot);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry))
        if (win32::Utf8(std::wstring(entry.szExeFile)) == name)
            return PortHolder{static_cast<int>(entry.th32ProcessID), name};
    return std::nullopt;
}

PortDiagnosis DiagnosePortOpen(const std::string& node, int code, bool atLock,
                               const DiagnosisRoots& roots) {
    OpenFailureProbe probe;
    probe.accessDeniedMeansBusy = true;
    probe.holders = [&roots](const std::string& path, bool* self) {
        *self = IsPortOpenHere(path);
        return *self ? std::vector<PortHolder>() : FindPortHolders(path, roots);
    };
    return DiagnoseFailedOpen(node, code, atLock, probe);
}

}  // namespace kestrix::platform
