#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform/Event.h"
#include "core/platform/PlatformError.h"
#include "core/platform/PortMap.h"
#include "core/platform/SerialLineFormat.h"
#include "core/platform/Wait.h"

namespace kestrix::platform {

// A serial port that lives inside this process: two byte queues, one each way, between a host
// that opens COM<n> as it opens any port (SerialTty) and a simulated handheld on the other end.
// It stands where a pseudo-terminal cannot (Windows), and lets tests run without one. Nothing
// here touches the system: the same source serves every platform.
class InProcessPort {
  public:
    // Each way, at most this many bytes wait; a writer waits for room as on a real line.
    static constexpr size_t kQueueBytes = 64 * 1024;

    InProcessPort(std::string folder, PortMap::Entry entry);
    InProcessPort(const InProcessPort&) = delete;
    InProcessPort& operator=(const InProcessPort&) = delete;

    const std::string& folder() const { return folder_; }
    const PortMap::Entry& entry() const { return entry_; }

    // The host's end, as SerialTty drives it. One host at a time holds the port.
    bool OpenHost(uint32_t baud, PlatformError* error);
    void CloseHost();
    int HostBytesWaiting(PlatformError* error);
    int HostRead(uint8_t* buffer, size_t max, PlatformError* error);
    // Waits at most `timeoutMs` for room, or until `abort` is set; -1 once the device has gone.
    int HostWrite(const uint8_t* data, size_t size, int timeoutMs, Waitable abort,
                  PlatformError* error);
    void HostPurge(bool receive, bool transmit);
    bool SetLineFormat(const LineFormat& format, PlatformError* error);
    bool GetLineFormat(LineFormat& format, PlatformError* error) const;
    bool SetBaud(uint32_t baud, PlatformError* error);
    // Ready while bytes wait for the host or the device has gone.
    Waitable HostReadable() const { return hostReadable_.WaitHandle(); }

    // The handheld's end.
    size_t DeviceRead(uint8_t* buffer, size_t max);
    // Ready while bytes from the host wait, or the port has been unplugged.
    Waitable DeviceReadable() const { return deviceReadable_.WaitHandle(); }
    // Queues all of `data` for the host, waiting for room unless `stop` is set first; what
    // went into the queue.
    size_t DeviceWrite(const uint8_t* data, size_t size, Waitable stop);
    // Waits until the host has taken every byte queued for it, for at most `timeoutMs`.
    bool WaitHostDrained(int timeoutMs, Waitable stop);
    // The line as the host set it last (for a device that cares about the speed).
    LineFormat HostLineFormat() const;

    // The cable is pulled: the host's reads and writes fail from now on (bytes already queued
    // for it can still be read), and the device end hears no more.
    void HangUp();
    bool HungUp() const;

  private:
    void UpdateLocked();
    void Fail(PlatformError* error, int code, const std::string& what) const;

    const std::string folder_;
    const PortMap::Entry entry_;
    mutable std::mutex mutex_;
    std::deque<uint8_t> toHost_;
    std::deque<uint8_t> toDevice_;
    bool hostOpen_ = false;
    bool hungUp_ = false;
    LineFormat format_;
    // Manual-reset, kept in step with the queues under mutex_.
    Event hostReadable_{true};
    Event deviceReadable_{true};
    Event roomForHost_{true, true};    // toHost_ has room
    Event roomForDevice_{true, true};  // toDevice_ has room
    Event hostDrained_{true, true};    // toHost_ is empty
};

// The in-process ports plugged in now, each under a port-map folder's name (only a name here:
// nothing is made on disk). A PortMap of that folder lists them beside its other ports; opening
// their node reaches them. For tests and the simulator library; with none plugged, what the
// port map and the watchers pay is one look at an empty list.
class InProcessPorts {
  public:
    // Plugs in a new port as COM<number> of `group` under `folder`; it replaces one plugged
    // under that number before (which is unplugged), as a link renamed into place does.
    static std::shared_ptr<InProcessPort> Plug(const std::string& folder, PortMap::Group group,
                                               int number);
    // Pulls `port` (when still plugged): it hangs up and leaves the list.
    static void Unplug(const std::shared_ptr<InProcessPort>& port);
    // The entries plugged in under `folder`.
    static std::vector<PortMap::Entry> Entries(const std::string& folder);
    // Whether `node` names an in-process port (plugged or not), and the plugged one it names.
    static bool IsNode(const std::string& node);
    static std::shared_ptr<InProcessPort> Find(const std::string& node);
    // An event set at every plug and unplug under `folder`, for a device watcher; it stays
    // registered while the caller holds it.
    static std::shared_ptr<Event> Watch(const std::string& folder);
};

}  // namespace kestrix::platform
