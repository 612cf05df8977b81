// The device catalogue reader on arbitrary documents, read from a file as the program reads
// "device.xml": version texts, the device list and lookups of every record it filed. The same
// bytes parsed from memory must give the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/packages/ConfigHelper.h"
#include "support/FakeRoot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrix;
    static const fuzz::FakeRoot root;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    root.Write("device.xml", text);
    CConfigHelper catalogue;
    const bool loaded = catalogue.LoadConfig((root.path() / "device.xml").string());
    CConfigHelper fromMemory;
    if (fromMemory.LoadConfigFromMemory(text) != loaded) std::abort();
    (void)catalogue.IsTestMode();
    (void)catalogue.GetCatalogVersion();
    CConfigHelper::DeviceMap devices;
    const int read = catalogue.ReadDeviceList(devices);
    if ((read == 0) != !devices.empty()) std::abort();
    CConfigHelper::DeviceMap same;
    fromMemory.ReadDeviceList(same);
    if (same.size() != devices.size()) std::abort();
    for (const auto& [devType, info] : devices) {
        // Every filed number and name is found again (a missing name would write a record).
        if (catalogue.GetDevTypeInfo(devType).DevType != devType) std::abort();
        if (catalogue.GetDevTypeInfo(info.DevName).DevName != info.DevName) std::abort();
    }
    // A second reading starts from what the first one filed.
    CConfigHelper::DeviceMap again;
    catalogue.ReadDeviceList(again);
    if (again.size() < devices.size()) std::abort();
    return 0;
}
