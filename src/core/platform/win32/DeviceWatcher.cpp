#include "core/platform/DeviceWatcher.h"

namespace kestrix::platform {

// Windows tells of arrivals through window messages or a configuration-manager callback; until
// one of them is wired in, the watcher says it does not work and callers wait on their events
// for the polling period (WaitForChange), never spinning.
struct DeviceWatcher::Udev {};

DeviceWatcher::DeviceWatcher(const std::string& portMapFolder) : folder_(portMapFolder) {}

DeviceWatcher::~DeviceWatcher() = default;

void DeviceWatcher::WatchFolder() {}

bool DeviceWatcher::Drain() {
    return false;
}

}  // namespace kestrix::platform
