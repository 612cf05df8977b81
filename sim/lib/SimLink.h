#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SimDevice.h"
#include "core/platform/Event.h"
#include "core/platform/PortMap.h"

namespace kestrix::sim {

// Plugs a simulated handheld in as COM<n> of the port-map folder and carries its bytes the way
// a link model does; how the bytes reach the host (a pseudo-terminal, a port inside this
// process) is the subclass's business, the model's timing is the same for all.
//
// How the link carries bytes (Model):
//  * Wire: with a baud rate set, both directions are paced at 10 bits a byte: bytes from the
//    host reach the device once their wire time has passed, and a reply leaves in one write once
//    its own wire time has passed; with none, unpaced.
//  * UsbCdc: as a CDC device on USB: the baud rate is ignored; each direction moves in packets of
//    up to 64 bytes, at most `packetsPerFrame` a direction in each 1 ms frame, a packet going at
//    the first frame start after its bytes are there. The frames' rate is the link's rate cap.
//  * Vcp: as a USB-serial bridge: the wire is paced at the baud rate (115200 when none is set);
//    device->host bytes wait in the bridge until a packet's 62 bytes of payload are full or its
//    latency timer (period `latencyMs`: 16 by default, 1 in low-latency mode) expires.
class SimLink : public DeviceLink {
  public:
    enum class Model { Wire, UsbCdc, Vcp };
    static constexpr size_t kUsbPacket = 64;
    static constexpr size_t kVcpPayload = 62;  // a bridge's packet carries 2 status bytes
    static constexpr int kDefaultLatencyMs = 16;
    static constexpr int kLowLatencyMs = 1;

    struct Options {
        std::string folder;  // the port-map folder
        int comNumber = 0;   // n of COM<n>
        platform::PortMap::Group group = platform::PortMap::Group::Cdc;
        uint32_t baud = 0;         // 0: unpaced (Wire)
        bool recordInput = false;  // keep every byte from the host
        Model model = Model::Wire;
        int packetsPerFrame = 1;            // UsbCdc
        int latencyMs = kDefaultLatencyMs;  // Vcp
    };
    // "wire", "usb-cdc", "vcp"; false for anything else.
    static bool ParseModel(const std::string& text, Model& out);

    SimLink(std::shared_ptr<SimDevice> device, Options options);
    SimLink(const SimLink&) = delete;
    SimLink& operator=(const SimLink&) = delete;

    // Plugs the handheld in and starts serving. False with `error` when it cannot.
    virtual bool Start(std::string* error) = 0;
    // Unplugs (if still plugged) and stops serving. A subclass calls it from its destructor.
    virtual void Stop() = 0;
    // What the host opens.
    virtual std::string DevNode() const = 0;

    std::string ComName() const { return "COM" + std::to_string(options_.comNumber); }
    bool Plugged() const { return plugged_.load(); }
    SimDevice& device() { return *device_; }
    // Total bytes carried each way, for wire-time sums.
    uint64_t BytesFromHost() const { return bytesIn_.load(); }
    uint64_t BytesToHost() const { return bytesOut_.load(); }
    // Seconds from the host's first byte to the last byte sent to the host (0 before both), for
    // a benchmark whose host is another process: the span the link was in use.
    double BusySeconds() const;
    // Every byte the host sent so far (with Options::recordInput).
    std::vector<uint8_t> Recorded() const;
    // The frames of each protocol family that reached the handheld, told apart by their head:
    // 0xAA 0x55 0xCn the first generation, 0xAA 0x55 0x00 the new generation (the programmer
    // speaks it too). Exact for the short frames identification sends; an image's bytes may
    // hold a head as well.
    struct HostFrames {
        int firstGen = 0;
        int newGen = 0;
    };
    HostFrames FramesFromHost() const;
    // The host's turnarounds seen here, in microseconds: from a reply's last byte reaching the
    // host to the host's next bytes reaching the link (before the model delays them).
    std::vector<int64_t> Turnarounds() const;

    // DeviceLink, called by the device from the serving thread.
    void Send(const uint8_t* data, size_t size) override;
    void Unplug() override;
    void Reenumerate(int downMs) override;

  protected:
    // The transport. Connect plugs the port in (at the start and after a re-enumeration);
    // Disconnect lets the host take what it was sent (bounded), then pulls the port.
    virtual bool Connect(std::string* error) = 0;
    virtual void Disconnect() = 0;
    // Bytes from the host, waiting at most `timeoutMs` (negative: no limit, and never 0): how
    // many arrived, 0 when the time ran out, -1 when stopping.
    virtual int ReadFromHost(uint8_t* buffer, size_t max, int timeoutMs) = 0;
    // Writes to the host now, all of it unless stopping; returns what went out.
    virtual size_t WriteToHost(const uint8_t* data, size_t size) = 0;
    // Sleeps until `due` (steady clock, microseconds) unless stopping.
    virtual void SleepUntil(int64_t dueUs);

    // Starts the serving thread (the port is connected); ends it.
    void StartServing();
    void StopServing();
    bool Serving() const { return thread_.joinable(); }

    static int64_t NowUs();

    std::shared_ptr<SimDevice> device_;
    Options options_;
    mutable std::mutex mutex_;
    std::atomic<bool> plugged_{false};
    platform::Event stop_{true};

  private:
    void Serve();
    int64_t WireUs(size_t bytes) const;
    void Transmit(const uint8_t* data, size_t size);
    // When the next USB frame at or after `us` starts.
    int64_t FrameStartUs(int64_t us) const;
    // Hands host bytes to the device as the model carries them.
    void Deliver(const uint8_t* data, size_t size);
    // Counts the frame heads in bytes from the host (called with mutex_ held).
    void CountHeads(const uint8_t* data, size_t size);

    std::thread thread_;
    std::atomic<bool> unplugRequested_{false};
    int reenumerateMs_ = -1;
    int64_t inDueUs_ = 0;
    int64_t outDueUs_ = 0;
    std::atomic<uint64_t> bytesIn_{0};
    std::atomic<uint64_t> bytesOut_{0};
    std::atomic<int64_t> firstInUs_{-1};
    std::atomic<int64_t> lastOutUs_{-1};
    std::vector<uint8_t> recorded_;
    HostFrames hostFrames_;
    uint8_t headCarry_[2] = {};  // the host's last two bytes: a head may span two reads
    size_t headCarried_ = 0;
    int64_t originUs_ = 0;        // frames and latency ticks count from here
    int64_t nextInFrameUs_ = 0;   // UsbCdc: the first frame free for host->device packets
    int64_t nextOutFrameUs_ = 0;  // UsbCdc: ... for device->host packets
    int inFramePackets_ = 0;
    int outFramePackets_ = 0;
    int64_t lastReplyUs_ = -1;  // when the last reply reached the host; -1 none since
    std::vector<int64_t> turnarounds_;
};

}  // namespace kestrix::sim
