// Plugs a serial port into the system's port map of a Wine prefix, as a USB CDC port would
// appear on Windows: a Ports device with the port's name and friendly name, and its line in
// HARDWARE\DEVICEMAP\SERIALCOMM. The scripts that drive the Windows programs under Wine link
// the prefix's COM name to a simulated handheld's pseudo-terminal and then plug it with this.
//   kestrix-wine-plug COM<n>
#include <windows.h>
// After windows.h, whose types it uses.
#include <setupapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// The Ports device class.
constexpr GUID kPortsClass = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

bool SetText(HKEY key, const wchar_t* name, const std::wstring& value) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) ==
           ERROR_SUCCESS;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2 || std::wcsncmp(argv[1], L"COM", 3) != 0) {
        std::fprintf(stderr, "usage: kestrix-wine-plug COM<n>\n");
        return 2;
    }
    const std::wstring com = argv[1];
    const std::wstring number = com.substr(3);
    HDEVINFO set = SetupDiCreateDeviceInfoList(&kPortsClass, nullptr);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    const std::wstring instance = L"USB\\VID_1A2B&PID_00C4\\KESTRIXSIM" + number;
    if (!SetupDiCreateDeviceInfoW(set, instance.c_str(), &kPortsClass, nullptr, nullptr, 0,
                                  &device) ||
        !SetupDiRegisterDeviceInfo(set, &device, 0, nullptr, nullptr, nullptr)) {
        std::fprintf(stderr, "kestrix-wine-plug: the Ports device was not made (%lu)\n",
                     GetLastError());
        return 1;
    }
    const std::wstring friendly = L"USB Serial Device (" + com + L")";
    SetupDiSetDeviceRegistryPropertyW(set, &device, SPDRP_FRIENDLYNAME,
                                      reinterpret_cast<const BYTE*>(friendly.c_str()),
                                      static_cast<DWORD>((friendly.size() + 1) * sizeof(wchar_t)));
    HKEY key =
        SetupDiCreateDevRegKeyW(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
    const bool named = key != INVALID_HANDLE_VALUE && SetText(key, L"PortName", com);
    if (key != INVALID_HANDLE_VALUE) RegCloseKey(key);
    SetupDiDestroyDeviceInfoList(set);
    HKEY map = nullptr;
    const bool mapped =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr, 0,
                        KEY_SET_VALUE, nullptr, &map, nullptr) == ERROR_SUCCESS &&
        SetText(map, (L"\\Device\\USBSER" + number).c_str(), com);
    if (map) RegCloseKey(map);
    if (!named || !mapped) {
        std::fprintf(stderr, "kestrix-wine-plug: the port's name was not written\n");
        return 1;
    }
    std::printf("kestrix-wine-plug: %ls plugged\n", com.c_str());
    return 0;
}
