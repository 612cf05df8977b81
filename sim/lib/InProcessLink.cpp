#include "InProcessLink.h"

namespace kestrix::sim {

namespace {

// A pulled cable loses what the host has not read yet; a real one is pulled after the last
// reply reached the host, so the host gets this long to take it.
constexpr int kDrainMs = 1000;

}  // namespace

InProcessLink::InProcessLink(std::shared_ptr<SimDevice> device, Options options)
    : SimLink(std::move(device), std::move(options)) {}

InProcessLink::~InProcessLink() {
    Stop();
}

std::shared_ptr<platform::InProcessPort> InProcessLink::Port() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return port_;
}

std::string InProcessLink::DevNode() const {
    auto port = Port();
    return port ? port->entry().devNode : std::string();
}

bool InProcessLink::Start(std::string* error) {
    if (Serving()) return true;
    if (!Connect(error)) return false;
    StartServing();
    return true;
}

void InProcessLink::Stop() {
    StopServing();
    std::shared_ptr<platform::InProcessPort> port;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        port = std::move(port_);
    }
    platform::InProcessPorts::Unplug(port);
    plugged_ = false;
}

bool InProcessLink::Connect(std::string*) {
    auto port = platform::InProcessPorts::Plug(options_.folder, options_.group, options_.comNumber);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        port_ = std::move(port);
    }
    plugged_ = true;
    return true;
}

void InProcessLink::Disconnect() {
    auto port = Port();
    if (port) port->WaitHostDrained(kDrainMs, stop_.WaitHandle());
    platform::InProcessPorts::Unplug(port);
    plugged_ = false;
}

int InProcessLink::ReadFromHost(uint8_t* buffer, size_t max, int timeoutMs) {
    auto port = Port();
    if (!port) return -1;
    for (;;) {
        const int r = platform::WaitAny({stop_.WaitHandle(), port->DeviceReadable()}, timeoutMs);
        if (r == 0) return -1;
        if (r == platform::kWaitTimedOut) return 0;
        if (const size_t n = port->DeviceRead(buffer, max); n > 0) return static_cast<int>(n);
        // Taken over by a newer device under the same number: nothing more will come.
        if (port->HungUp()) return -1;
    }
}

size_t InProcessLink::WriteToHost(const uint8_t* data, size_t size) {
    auto port = Port();
    return port ? port->DeviceWrite(data, size, stop_.WaitHandle()) : 0;
}

}  // namespace kestrix::sim
