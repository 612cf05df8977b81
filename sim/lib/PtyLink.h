#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SimDevice.h"
#include "core/platform/Event.h"
#include "core/platform/PortMap.h"

namespace kestrix::sim {

// Plugs a simulated handheld in on a pseudo-terminal: the host opens the terminal's device node
// through the port-map folder link <folder>/<cdc|vcp>/COM<n>, exactly as it opens a real port.
//
// With a baud rate set, both directions are paced at 10 bits a byte: bytes from the host reach
// the device once their wire time has passed, and a reply leaves in one write once its own wire
// time has passed (a USB serial bridge hands the host whole packets, not single bytes).
class PtyLink : public DeviceLink {
public:
    struct Options {
        std::string folder;                                  // the port-map folder
        int comNumber = 0;                                   // n of COM<n>
        platform::PortMap::Group group = platform::PortMap::Group::Cdc;
        uint32_t baud = 0;                                   // 0: unpaced
        bool recordInput = false;                            // keep every byte from the host
    };

    PtyLink(std::shared_ptr<SimDevice> device, Options options);
    ~PtyLink() override;
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    // Creates the terminal, plugs it in and starts serving. False with `error` when it cannot.
    bool Start(std::string* error);
    // Unplugs (if still plugged) and stops serving.
    void Stop();

    std::string ComName() const { return "COM" + std::to_string(options_.comNumber); }
    std::string DevNode() const;
    bool Plugged() const { return plugged_.load(); }
    SimDevice& device() { return *device_; }
    // Total bytes carried each way, for wire-time sums.
    uint64_t BytesFromHost() const { return bytesIn_.load(); }
    uint64_t BytesToHost() const { return bytesOut_.load(); }
    // Every byte the host sent so far (with Options::recordInput).
    std::vector<uint8_t> Recorded() const;

    // DeviceLink, called by the device from the serving thread.
    void Send(const uint8_t* data, size_t size) override;
    void Unplug() override;
    void Reenumerate(int downMs) override;

private:
    bool OpenTerminal(std::string* error);
    void CloseTerminal();
    bool Plug(std::string* error);
    void RemoveLink();
    std::string LinkPath() const;
    void Serve();
    // Sleeps until `due` (steady clock, microseconds) unless stopping.
    void SleepUntil(int64_t dueUs);
    int64_t WireUs(size_t bytes) const;

    std::shared_ptr<SimDevice> device_;
    Options options_;
    mutable std::mutex mutex_;
    int master_ = -1;
    int slaveKeep_ = -1;  // held so the master side does not hang up while the host is away
    std::string node_;
    std::atomic<bool> plugged_{false};
    std::atomic<bool> unplugRequested_{false};
    int reenumerateMs_ = -1;
    platform::Event stop_{true};
    std::thread thread_;
    int64_t inDueUs_ = 0;
    int64_t outDueUs_ = 0;
    std::atomic<uint64_t> bytesIn_{0};
    std::atomic<uint64_t> bytesOut_{0};
    std::vector<uint8_t> recorded_;
};

}  // namespace kestrix::sim
