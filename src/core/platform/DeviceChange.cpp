#include "core/platform/DeviceWatcher.h"
#include "core/platform/Event.h"

namespace kestrix::platform {

DeviceWatcher::Woken DeviceWatcher::WaitForChange(Event& stop, Event& request,
                                                  DeviceWatcher* watcher, int pollFallbackMs) {
    // A watcher may hear this process's own plugs (the simulated handhelds) without the
    // system's news of its devices: then the period still polls for those.
    const bool told = watcher != nullptr && watcher->Works();
    const Waitable watch = watcher != nullptr ? watcher->WaitHandle() : Waitable();
    const int r =
        WaitAny({stop.WaitHandle(), request.WaitHandle(), watch}, told ? -1 : pollFallbackMs);
    Woken woken;
    woken.stop = stop.IsSet();
    woken.requested = request.Wait(0);
    woken.deviceChanged = watch != Waitable() && WaitAny({watch}, 0) == 0 && watcher->Drain();
    woken.timedOut = r == kWaitTimedOut;
    return woken;
}

}  // namespace kestrix::platform
