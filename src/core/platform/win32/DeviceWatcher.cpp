#include "core/platform/DeviceWatcher.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <cfgmgr32.h>

#include "core/platform/Event.h"
#include "core/platform/InProcessPort.h"

namespace kestrix::platform {

namespace {

// The device interface class every serial port driver registers its ports under
// (GUID_DEVINTERFACE_COMPORT).
constexpr GUID kComPortInterface = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

// The notification calls exist from Windows 8 on, and not in every Windows-like system (Wine
// 8 lacks them): they are looked up at run time, so that the program still starts there and
// polls.
using NotifyCallback = DWORD(CALLBACK*)(HCMNOTIFICATION, PVOID, CM_NOTIFY_ACTION,
                                        PCM_NOTIFY_EVENT_DATA, DWORD);
using RegisterCall = CONFIGRET(WINAPI*)(PCM_NOTIFY_FILTER, PVOID, NotifyCallback, PHCMNOTIFICATION);
using UnregisterCall = CONFIGRET(WINAPI*)(HCMNOTIFICATION);

struct NotificationCalls {
    RegisterCall registerCall = nullptr;
    UnregisterCall unregisterCall = nullptr;
};

const NotificationCalls& Calls() {
    static const NotificationCalls calls = [] {
        NotificationCalls c;
        // From the system folder only, never a copy beside the program or in the working folder.
        HMODULE module = LoadLibraryExW(L"cfgmgr32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!module) return c;
        c.registerCall = reinterpret_cast<RegisterCall>(
            reinterpret_cast<void*>(GetProcAddress(module, "CM_Register_Notification")));
        c.unregisterCall = reinterpret_cast<UnregisterCall>(
            reinterpret_cast<void*>(GetProcAddress(module, "CM_Unregister_Notification")));
        if (!c.registerCall || !c.unregisterCall) c = {};
        // The module stays loaded for the process: registrations may outlive any one watcher.
        return c;
    }();
    return calls;
}

// Runs on a system thread: only sets the watcher's event, which the registration's end waits
// for (the system lets no callback run after CM_Unregister_Notification returns).
DWORD CALLBACK OnNotification(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action,
                              PCM_NOTIFY_EVENT_DATA, DWORD) {
    if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL ||
        action == CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL)
        static_cast<Event*>(context)->Set();
    return ERROR_SUCCESS;
}

}  // namespace

struct DeviceWatcher::Udev {
    HCMNOTIFICATION registration = nullptr;
    ~Udev() {
        if (registration) Calls().unregisterCall(registration);
    }
};

DeviceWatcher::DeviceWatcher(const std::string& portMapFolder) : folder_(portMapFolder) {
    // One event for the system's news and for ports plugged inside this process (the
    // simulated handhelds), so that a wait needs one handle.
    inProcess_ = InProcessPorts::Watch(portMapFolder);
    wait_ = inProcess_->WaitHandle();
    const NotificationCalls& calls = Calls();
    if (!calls.registerCall) return;
    CM_NOTIFY_FILTER filter{};
    filter.cbSize = sizeof filter;
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    filter.u.DeviceInterface.ClassGuid = kComPortInterface;
    auto udev = std::make_unique<Udev>();
    if (calls.registerCall(&filter, inProcess_.get(), OnNotification, &udev->registration) !=
        CR_SUCCESS) {
        // Without the system's news the caller polls for real ports; in-process ones are
        // still heard.
        udev->registration = nullptr;
        return;
    }
    udev_ = std::move(udev);
    told_ = true;
}

DeviceWatcher::~DeviceWatcher() {
    // Ends the registration before the event its callback sets can go.
    udev_.reset();
}

void DeviceWatcher::WatchFolder() {}

bool DeviceWatcher::Drain() {
    if (!inProcess_->IsSet()) return false;
    inProcess_->Reset();
    return true;
}

}  // namespace kestrix::platform
