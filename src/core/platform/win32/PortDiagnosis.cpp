#include "core/platform/PortDiagnosis.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include <cctype>
#include <cerrno>
#include <cstring>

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

PortDiagnosis DiagnosePortOpen(const std::string& node, int code, bool, const DiagnosisRoots&) {
    PortDiagnosis d;
    d.node = node;
    d.code = code;
    if (code == 0) return d;
    if (code == EBUSY || code == EACCES || code == EPERM) {
        if (IsPortOpenHere(node)) {
            d.problem = PortProblem::BusyOurs;
            d.sentence = "in use by this program";
            return d;
        }
        d.problem = PortProblem::Busy;
        d.sentence =
            "in use by another program: close the program that uses the port (a terminal program, "
            "say), then try again";
    } else if (code == ENOENT || code == ENODEV || code == ENXIO) {
        d.problem = PortProblem::Gone;
        d.sentence = "the port has gone: plug the handheld in again";
    } else {
        d.problem = PortProblem::Other;
        std::string reason = std::strerror(code);
        if (!reason.empty())
            reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
        d.sentence = reason + ": unplug the handheld, plug it in again and try again";
    }
    return d;
}

}  // namespace kestrix::platform
