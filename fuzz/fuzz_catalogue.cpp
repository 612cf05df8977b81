// The device catalogue reader on arbitrary documents: version texts, the device list and
// lookups of every record it filed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/packages/ConfigHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrix;
    CConfigHelper catalogue;
    catalogue.LoadConfigFromMemory(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)catalogue.IsTestMode();
    (void)catalogue.GetCatalogVersion();
    CConfigHelper::DeviceMap devices;
    const int read = catalogue.ReadDeviceList(devices);
    if ((read == 0) != !devices.empty()) std::abort();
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
