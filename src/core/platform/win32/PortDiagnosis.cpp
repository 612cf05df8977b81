#include "core/platform/PortDiagnosis.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/platform/FileSystem.h"
#include "core/platform/OpenFailure.h"
#include "core/platform/win32/SerialComm.h"
#include "core/platform/win32/Win32Text.h"

namespace kestrix::platform {

// Windows has no serial-port groups, and tells who holds a port only to whoever looks through
// every process's handles: the diagnosis does, within a bound, and otherwise tells a port
// another program holds (the system refuses a second opener with "access denied") from one
// this program holds, and one that has gone.

Membership GroupMembership(const std::string&) {
    return Membership::NoSuchGroup;
}

namespace {

// The system's list of every open handle (SystemExtendedHandleInformation).
constexpr ULONG kExtendedHandleInformation = 64;
struct HandleEntry {
    PVOID object;
    ULONG_PTR pid;
    ULONG_PTR value;
    ULONG grantedAccess;
    USHORT creatorBackTraceIndex;
    USHORT typeIndex;
    ULONG attributes;
    ULONG reserved;
};
struct HandleList {
    ULONG_PTR count;
    ULONG_PTR reserved;
    HandleEntry entries[1];
};
using QuerySystemCall = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);
using QueryObjectCall = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
constexpr ULONG kObjectNameInformation = 1;
// A busy PC holds some hundred thousand handles; the list is not read beyond this.
constexpr ULONG kMaxHandleListBytes = 64u << 20;
// How long the names are looked at: a handle whose file another thread reads synchronously
// keeps its name query waiting, so the queries run on a thread of their own, let go after this.
constexpr DWORD kNameQueryBoundMs = 1500;

template <typename Call>
Call NtCall(const char* name) {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(ntdll, name)))
                 : nullptr;
}

// The system's device behind "\\.\COM3" ("\Device\USBSER000"); empty when none.
std::wstring DeviceOf(const std::string& node) {
    std::string name = node;
    if (name.size() > 4 && (name.rfind("\\\\.\\", 0) == 0 || name.rfind("//./", 0) == 0))
        name = name.substr(4);
    wchar_t target[512] = {};
    if (QueryDosDeviceW(win32::Wide(name).c_str(), target, 511) == 0) return {};
    return target;
}

std::string ImageName(DWORD pid) {
    win32::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid()) return "a program";
    wchar_t path[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    if (!QueryFullProcessImageNameW(process.get(), 0, path, &size)) return "a program";
    const std::wstring full(path, size);
    return win32::Utf8(full.substr(full.find_last_of(L"\\/") + 1));
}

// The handles to look at, copied into this process, and what the look found; shared with the
// thread that looks, which may outlive the caller.
struct NameQuery {
    std::vector<std::wstring> names;  // of the device
    QueryObjectCall queryObject = nullptr;
    std::vector<std::pair<DWORD, HANDLE>> handles;  // owner's pid, our copy
    win32::Handle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::mutex mutex;
    std::vector<DWORD> holders;

    bool Names(const std::wstring& text) const {
        return std::any_of(names.begin(), names.end(), [&text](const std::wstring& name) {
            return CompareStringOrdinal(text.c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL;
        });
    }

    void Run() {
        alignas(8) unsigned char buffer[2048];
        for (auto& [pid, copy] : handles) {
            ULONG got = 0;
            if (queryObject(copy, kObjectNameInformation, buffer, sizeof buffer - 2, &got) >= 0) {
                const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer);
                const std::wstring text(name->Buffer ? name->Buffer : L"",
                                        name->Length / sizeof(wchar_t));
                if (!text.empty() && Names(text)) {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (std::find(holders.begin(), holders.end(), pid) == holders.end())
                        holders.push_back(pid);
                }
            }
            CloseHandle(std::exchange(copy, nullptr));
        }
        SetEvent(done.get());
    }
};

}  // namespace

std::vector<PortHolder> FindPortHolders(const std::string& node, const DiagnosisRoots&) {
    std::vector<PortHolder> found;
    static const auto querySystem = NtCall<QuerySystemCall>("NtQuerySystemInformation");
    static const auto queryObject = NtCall<QueryObjectCall>("NtQueryObject");
    const std::wstring device = DeviceOf(node);
    if (device.empty() || !querySystem || !queryObject) return found;

    // A file handle of ours tells which type number the list gives files.
    win32::Handle probe(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr));
    if (!probe.valid()) return found;
    std::vector<unsigned char> list(1u << 20);
    for (;;) {
        ULONG needed = 0;
        const LONG r = querySystem(kExtendedHandleInformation, list.data(),
                                   static_cast<ULONG>(list.size()), &needed);
        if (r == kInfoLengthMismatch && list.size() < kMaxHandleListBytes) {
            list.resize(std::min<size_t>(kMaxHandleListBytes, list.size() * 2));
            continue;
        }
        if (r < 0) return found;
        break;
    }
    const auto* handles = reinterpret_cast<const HandleList*>(list.data());
    const size_t fit = (list.size() - offsetof(HandleList, entries)) / sizeof(HandleEntry);
    const size_t count = std::min<size_t>(handles->count, fit);
    const DWORD self = GetCurrentProcessId();
    USHORT fileType = 0;
    for (size_t i = 0; i < count && fileType == 0; ++i)
        if (handles->entries[i].pid == self &&
            handles->entries[i].value == reinterpret_cast<ULONG_PTR>(probe.get()))
            fileType = handles->entries[i].typeIndex;
    if (fileType == 0) return found;

    auto query = std::make_shared<NameQuery>();
    query->names.push_back(device);
    // The name the system gives our own open of the device, where one may be had now (a port
    // held alone admits none): a system that names its devices otherwise (Wine) is matched too.
    win32::Handle own(CreateFileW(win32::Wide(node).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr));
    if (own.valid()) {
        alignas(8) unsigned char buffer[2048];
        ULONG got = 0;
        if (queryObject(own.get(), kObjectNameInformation, buffer, sizeof buffer - 2, &got) >= 0) {
            const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer);
            if (name->Buffer && name->Length)
                query->names.emplace_back(name->Buffer, name->Length / sizeof(wchar_t));
        }
    }
    query->queryObject = queryObject;
    if (!query->done.valid()) return found;
    DWORD openPid = 0;
    win32::Handle process;
    for (size_t i = 0; i < count; ++i) {
        const HandleEntry& e = handles->entries[i];
        if (e.typeIndex != fileType || e.pid == self) continue;
        const DWORD pid = static_cast<DWORD>(e.pid);
        if (pid != openPid) {
            process = win32::Handle(OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid));
            openPid = pid;
        }
        if (!process.valid()) continue;
        HANDLE copy = nullptr;
        if (DuplicateHandle(process.get(), reinterpret_cast<HANDLE>(e.value), GetCurrentProcess(),
                            &copy, 0, FALSE, 0))
            query->handles.emplace_back(pid, copy);
    }
    std::thread([query] { query->Run(); }).detach();
    WaitForSingleObject(query->done.get(), kNameQueryBoundMs);
    std::vector<DWORD> pids;
    {
        std::lock_guard<std::mutex> lock(query->mutex);
        pids = query->holders;
    }
    for (DWORD pid : pids) found.push_back(PortHolder{static_cast<int>(pid), ImageName(pid)});
    return found;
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

bool MayOpenPort(const std::string& node, int* code) {
    *code = StatusOf(node).error;
    return *code == 0;
}

std::vector<std::string> DisbelievedLockFiles(const std::string&, const DiagnosisRoots&) {
    return {};
}

bool IsPortHeldElsewhere(const std::string& node, const DiagnosisRoots&) {
    // An open without access rights: the port's driver still admits one opener at a time.
    HANDLE h = CreateFileW(win32::Wide(node).c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    const DWORD e = GetLastError();
    return e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION;
}

}  // namespace kestrix::platform
