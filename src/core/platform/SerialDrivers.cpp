#include "core/platform/SerialDrivers.h"

namespace kestrix::platform {

// The kernel binds the serial drivers (cdc_acm, the usb-serial ones) by itself; whether a port
// works is seen in sysfs and in the port's node, which the doctor checks instead.

bool ReportsSerialDrivers() {
    return false;
}

std::vector<SerialFunction> UsbSerialFunctions(const std::vector<UsbIdPair>&) {
    return {};
}

}  // namespace kestrix::platform
