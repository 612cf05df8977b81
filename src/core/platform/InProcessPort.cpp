/*
 * Simulates serial ports inside one process for tests, kept in a registry keyed by folder and then
 * by port number. Each port holds two byte queues, one toward the host and one toward the device,
 * each capped at kQueueBytes. After every change, under the port's mutex, the port sets or resets
 * a set of events, so either side can block in WaitAny for data, room or drain. Plug gives each
 * plugging a node name that is never reused and hangs up the port it replaces; Unplug removes a
 * port only while it still holds its slot. Each plug or unplug sets the watch events registered
 * for that folder.
 */
#include "core/platform/InProcessPort.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <map>
#include <string_view>
#include <utility>

#include "core/platform/Clock.h"
#include "core/platform/SerialTty.h"

namespace kestrix::platform {

namespace {

// IsNode and Find tell these names from real device paths by this prefix alone.
constexpr const char* kNodePrefix = "inproc:";

bool ValidFormat(const LineFormat& f) {
    // Parity is accepted in either case and upper-cased before it is looked up among N, O, E, M
    // and S.
    const char parity = static_cast<char>(std::toupper(static_cast<unsigned char>(f.parity)));
    return SerialTty::IsSupportedBaud(f.baud) && f.dataBits >= 5 && f.dataBits <= 8 &&
           (f.stopBits == 1 || f.stopBits == 2) &&
           std::string_view("NOEMS").find(parity) != std::string_view::npos;
}

size_t Take(std::deque<uint8_t>& queue, uint8_t* buffer, size_t max) {
    // Bytes come off the front of the queue. For example, with 5 queued and max 3, 3 are copied
    // and 2 stay.
    const size_t n = std::min(max, queue.size());
    std::copy_n(queue.begin(), n, buffer);
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

void SetTo(Event& event, bool set) {
    if (set)
        event.Set();
    else
        event.Reset();
}

// The registry. Ports are few and short-lived (a test's handhelds), so one lock for all.
struct Registry {
    std::mutex mutex;
    // Atomic because Entries and Find read it without the lock, to skip locking when no port was
    // ever plugged.
    std::atomic<bool> everUsed{false};
    // Increases on each plug and is never reset, so every node name is unique within the process.
    uint64_t generation = 0;
    // folder -> number -> port
    std::map<std::string, std::map<int, std::shared_ptr<InProcessPort>>> ports;
    // The registry holds weak pointers, so it never keeps a watch event alive.
    std::vector<std::pair<std::string, std::weak_ptr<Event>>> watchers;

    // Must be called with `mutex` held. It sets the live events for `folder` and erases the
    // entries whose event has already gone.
    void NotifyLocked(const std::string& folder) {
        std::erase_if(watchers, [&](auto& w) {
            auto event = w.second.lock();
            if (!event) return true;
            if (w.first == folder) event->Set();
            return false;
        });
    }
};

Registry& TheRegistry() {
    // The registry is never deleted, so unplugs that run during static destruction still find it.
    static Registry* registry = new Registry;  // outlives every static that may unplug
    return *registry;
}

}  // namespace

InProcessPort::InProcessPort(std::string folder, PortMap::Entry entry)
    : folder_(std::move(folder)), entry_(std::move(entry)) {}

void InProcessPort::Fail(PlatformError* error, int code, const std::string& what) const {
    if (error)
        *error = PlatformError::FromErrno(code, what + " " + entry_.comName,
                                          code == EBUSY ? entry_.comName + " is in use" : "");
}

// Must run with mutex_ held after every queue or state change. A hang-up makes every event ready,
// so any waiter wakes and then sees the error. hostDrained_ is also ready once the host has
// closed, since nobody is left to drain.
void InProcessPort::UpdateLocked() {
    SetTo(hostReadable_, !toHost_.empty() || hungUp_);
    SetTo(deviceReadable_, !toDevice_.empty() || hungUp_);
    SetTo(roomForHost_, toHost_.size() < kQueueBytes || hungUp_);
    SetTo(roomForDevice_, toDevice_.size() < kQueueBytes || hungUp_);
    SetTo(hostDrained_, toHost_.empty() || !hostOpen_);
}

bool InProcessPort::OpenHost(uint32_t baud, PlatformError* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A hung-up port refuses to open with ENOENT, as a device that has gone would.
    if (hungUp_) {
        Fail(error, ENOENT, "open");
        return false;
    }
    if (hostOpen_) {
        Fail(error, EBUSY, "open");
        return false;
    }
    if (!SerialTty::IsSupportedBaud(baud)) {
        Fail(error, EINVAL, "set " + std::to_string(baud) + " baud 8N1 on");
        return false;
    }
    hostOpen_ = true;
    // Each open starts at 8N1 at the given baud, whatever format was set before.
    format_ = {baud, 'N', 8, 1};
    // As on a real line: what an interrupted run left behind would put the next exchange out
    // of step.
    toHost_.clear();
    toDevice_.clear();
    UpdateLocked();
    return true;
}

void InProcessPort::CloseHost() {
    std::lock_guard<std::mutex> lock(mutex_);
    hostOpen_ = false;
    UpdateLocked();
}

int InProcessPort::HostBytesWaiting(PlatformError* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Bytes already queued are still handed over after a hang-up; the error comes only once the
    // queue is empty.
    if (!toHost_.empty()) return static_cast<int>(toHost_.size());
    if (hungUp_) {
        Fail(error, EIO, "device has gone:");
        return -1;
    }
    return 0;
}

int InProcessPort::HostRead(uint8_t* buffer, size_t max, PlatformError* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (toHost_.empty() && hungUp_) {
        Fail(error, EIO, "device has gone:");
        return -1;
    }
    const size_t n = Take(toHost_, buffer, max);
    UpdateLocked();
    return static_cast<int>(n);
}

int InProcessPort::HostWrite(const uint8_t* data, size_t size, int timeoutMs, Waitable abort,
                             PlatformError* error) {
    size_t done = 0;
    const uint32_t start = TickCount();
    while (done < size) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (hungUp_) {
                Fail(error, EIO, "device has gone:");
                return -1;
            }
            // The inner min stops the free space from wrapping around as an unsigned value if the
            // queue ever holds more than kQueueBytes; a full queue takes 0 bytes this round.
            const size_t n =
                std::min(size - done, kQueueBytes - std::min(kQueueBytes, toDevice_.size()));
            toDevice_.insert(toDevice_.end(), data + done, data + done + n);
            done += n;
            UpdateLocked();
        }
        if (done == size) break;
        const int remaining = RemainingMs(timeoutMs, start);
        // A result of 0 means the time is up; the bytes written so far are returned.
        if (remaining == 0) break;
        // Index 1 is room toward the device. Abort (index 0) or a timeout stops the loop with a
        // partial count and no error set.
        if (WaitAny({abort, roomForDevice_.WaitHandle()}, remaining) != 1) break;
    }
    return static_cast<int>(done);
}

void InProcessPort::HostPurge(bool receive, bool transmit) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (receive) toHost_.clear();
    if (transmit) toDevice_.clear();
    UpdateLocked();
}

bool InProcessPort::SetLineFormat(const LineFormat& format, PlatformError* error) {
    if (!ValidFormat(format)) {
        Fail(error, EINVAL, "set line format on");
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    format_ = format;
    // The stored parity is always upper case, whatever case the caller gave.
    format_.parity = static_cast<char>(std::toupper(static_cast<unsigned char>(format.parity)));
    return true;
}

bool InProcessPort::GetLineFormat(LineFormat& format, PlatformError*) const {
    std::lock_guard<std::mutex> lock(mutex_);
    format = format_;
    return true;
}

bool InProcessPort::SetBaud(uint32_t baud, PlatformError* error) {
    if (!SerialTty::IsSupportedBaud(baud)) {
        Fail(error, EINVAL, "set baud rate on");
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    format_.baud = baud;
    return true;
}

LineFormat InProcessPort::HostLineFormat() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return format_;
}

size_t InProcessPort::DeviceRead(uint8_t* buffer, size_t max) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t n = Take(toDevice_, buffer, max);
    UpdateLocked();
    return n;
}

size_t InProcessPort::DeviceWrite(const uint8_t* data, size_t size, Waitable stop) {
    size_t done = 0;
    while (done < size) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // After a hang-up the device side stops quietly and returns what it wrote so far.
            if (hungUp_) break;
            const size_t n =
                std::min(size - done, kQueueBytes - std::min(kQueueBytes, toHost_.size()));
            toHost_.insert(toHost_.end(), data + done, data + done + n);
            done += n;
            UpdateLocked();
        }
        // Index 0 is `stop`; otherwise this waits with no time limit for room toward the host.
        if (done == size || WaitAny({stop, roomForHost_.WaitHandle()}, -1) == 0) break;
    }
    return done;
}

bool InProcessPort::WaitHostDrained(int timeoutMs, Waitable stop) {
    // True only when the drained event is ready; `stop` or a timeout gives false.
    return WaitAny({stop, hostDrained_.WaitHandle()}, timeoutMs) == 1;
}

void InProcessPort::HangUp() {
    std::lock_guard<std::mutex> lock(mutex_);
    hungUp_ = true;
    // Bytes toward the device are dropped, but those toward the host stay so the host can still
    // read what the device sent before it went.
    toDevice_.clear();
    UpdateLocked();
}

bool InProcessPort::HungUp() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hungUp_;
}

std::shared_ptr<InProcessPort> InProcessPorts::Plug(const std::string& folder, PortMap::Group group,
                                                    int number) {
    Registry& r = TheRegistry();
    std::shared_ptr<InProcessPort> replaced;
    std::shared_ptr<InProcessPort> port;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.everUsed = true;
        // Each plugging gets a node of its own, so a host that still holds the old one never
        // reaches the new device, and a port watch tells a replug from the device that was.
        const std::string com = "COM" + std::to_string(number);
        const std::string node =
            std::string(kNodePrefix) + std::to_string(++r.generation) + "/" + com;
        port = std::make_shared<InProcessPort>(folder, PortMap::Entry{group, number, com, node});
        auto& slot = r.ports[folder][number];
        // The old port leaves its slot here, but is hung up only after the registry lock is
        // released, so a port's mutex is never taken while the registry lock is held.
        replaced = std::exchange(slot, port);
        r.NotifyLocked(folder);
    }
    if (replaced) replaced->HangUp();
    return port;
}

void InProcessPorts::Unplug(const std::shared_ptr<InProcessPort>& port) {
    if (!port) return;
    Registry& r = TheRegistry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto folder = r.ports.find(port->folder());
        if (folder != r.ports.end()) {
            auto it = folder->second.find(port->entry().number);
            // Only our own: another device may have taken the number since.
            if (it != folder->second.end() && it->second == port) {
                folder->second.erase(it);
                // An emptied folder is removed, so Entries then finds nothing for it.
                if (folder->second.empty()) r.ports.erase(folder);
                r.NotifyLocked(port->folder());
            }
        }
    }
    // Hung up even when the port no longer holds its slot, so its own host still sees it as gone.
    port->HangUp();
}

std::vector<PortMap::Entry> InProcessPorts::Entries(const std::string& folder) {
    Registry& r = TheRegistry();
    std::vector<PortMap::Entry> entries;
    if (!r.everUsed) return entries;
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.ports.find(folder);
    if (it == r.ports.end()) return entries;
    // The inner map is ordered, so entries come out by ascending port number.
    for (const auto& [number, port] : it->second) entries.push_back(port->entry());
    return entries;
}

bool InProcessPorts::IsNode(const std::string& node) {
    // rfind from position 0 is a starts-with test.
    return node.rfind(kNodePrefix, 0) == 0;
}

std::shared_ptr<InProcessPort> InProcessPorts::Find(const std::string& node) {
    Registry& r = TheRegistry();
    if (!IsNode(node) || !r.everUsed) return nullptr;
    std::lock_guard<std::mutex> lock(r.mutex);
    // A linear scan over every folder; ports are few.
    for (const auto& [folder, ports] : r.ports)
        for (const auto& [number, port] : ports)
            if (port->entry().devNode == node) return port;
    return nullptr;
}

std::shared_ptr<Event> InProcessPorts::Watch(const std::string& folder) {
    Registry& r = TheRegistry();
    // A manual-reset event stays set until the watcher resets it. It is notified for as long as
    // the caller keeps the returned pointer.
    auto event = std::make_shared<Event>(true);
    std::lock_guard<std::mutex> lock(r.mutex);
    r.watchers.emplace_back(folder, event);
    return event;
}

}  // namespace kestrix::platform
