/*
 * Reads device properties and COM port names from a SetupAPI device information set, and pulls USB
 * vendor and product ids out of hardware id texts. Texts fills a fixed stack buffer, so a property
 * longer than kPropertyBytes is treated as absent, and Text takes the first entry of that same
 * list. PortNameOf reads the PortName value of the device's registry key and hands it back as
 * UTF-8. UsbIdsOf upper-cases the id first, so HexAfter only has to find upper-case keys and
 * digits.
 */
#include "core/platform/win32/DeviceSet.h"

#include <cwctype>

#include "core/platform/PassThruPresence.h"
#include "core/platform/win32/Win32Text.h"

namespace kestrix::platform::win32 {

namespace {

// Device names and hardware ids are short: a property that does not fit is taken as absent.
constexpr DWORD kPropertyBytes = 4096;

// The four hexadecimal digits after `key` in `id` (upper case).
std::optional<uint16_t> HexAfter(const std::wstring& id, const wchar_t* key) {
    // Only the first occurrence of key counts: fewer than four characters after it, or any
    // non-hexadecimal one among them, gives none, and each kept character has passed iswxdigit
    // before it is narrowed to char.
    const size_t at = id.find(key);
    if (at == std::wstring::npos) return std::nullopt;
    const size_t start = at + wcslen(key);
    if (id.size() < start + 4) return std::nullopt;
    std::string digits;
    for (size_t i = start; i < start + 4; ++i) {
        if (!std::iswxdigit(id[i])) return std::nullopt;
        digits += static_cast<char>(id[i]);
    }
    return PassThruPresence::ParseHex16(digits);
}

}  // namespace

std::vector<std::wstring> DeviceSet::Texts(SP_DEVINFO_DATA& device, DWORD property) const {
    // Two spare nulls end a list the system filled to the brim.
    wchar_t buffer[kPropertyBytes / sizeof(wchar_t) + 2] = {};
    std::vector<std::wstring> texts;
    if (!SetupDiGetDeviceRegistryPropertyW(set_, &device, property, nullptr,
                                           reinterpret_cast<BYTE*>(buffer), kPropertyBytes,
                                           nullptr))
        return texts;
    // The buffer holds a multi-string: each text ends in a null and an empty text ends the list,
    // so a single REG_SZ value gives one entry and a value with no text gives none.
    for (const wchar_t* text = buffer; *text; text += wcslen(text) + 1) texts.emplace_back(text);
    return texts;
}

std::wstring DeviceSet::Text(SP_DEVINFO_DATA& device, DWORD property) const {
    auto texts = Texts(device, property);
    return texts.empty() ? std::wstring() : texts.front();
}

std::string PortNameOf(const DeviceSet& set, SP_DEVINFO_DATA& device) {
    HKEY key = SetupDiOpenDevRegKey(set.get(), &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return {};
    wchar_t name[64] = {};
    // One wchar_t is held back from the size passed, so the zeroed last element stays a terminator
    // even when the value fills the rest of the buffer.
    DWORD type = 0, bytes = sizeof name - sizeof(wchar_t);
    const LONG r =
        RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &bytes);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_SZ) return {};
    return Utf8(std::wstring(name));
}

std::optional<VendorProduct> UsbIdsOf(const std::wstring& hardwareId) {
    std::wstring upper = hardwareId;
    for (wchar_t& ch : upper) ch = static_cast<wchar_t>(std::towupper(ch));
    auto vendor = HexAfter(upper, L"VID_");
    auto product = HexAfter(upper, L"PID_");
    if (!vendor || !product) return std::nullopt;
    return VendorProduct{*vendor, *product};
}

}  // namespace kestrix::platform::win32
