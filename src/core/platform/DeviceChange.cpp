#include "core/platform/DeviceWatcher.h"
#include "core/platform/Event.h"

namespace kestrix::platform {

DeviceWatcher::Woken DeviceWatcher::WaitForChange(Event& stop, Event& request,
                                                  DeviceWatcher* watcher, int pollFallbackMs) {
    const bool watching = watcher != nullptr && watcher->Works();
    const Waitable watch = watching ? watcher->WaitHandle() : Waitable();
    const int r =
        WaitAny({stop.WaitHandle(), request.WaitHandle(), watch}, watching ? -1 : pollFallbackMs);
    Woken woken;
    woken.stop = stop.IsSet();
    woken.requested = request.Wait(0);
    woken.deviceChanged = watching && WaitAny({watch}, 0) == 0 && watcher->Drain();
    woken.timedOut = r == kWaitTimedOut;
    return woken;
}

}  // namespace kestrix::platform
