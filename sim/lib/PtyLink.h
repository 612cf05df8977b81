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
class PtyLink : public DeviceLink {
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

  private:
    bool OpenTerminal(std::string* error);
    void CloseTerminal();
    // Called when a process closed the terminal: clears the exclusive flag a host left behind
    // when no other process holds the port.
    void ReleaseAbandonedPort();
    // The thread that hears of the terminal's closes.
    void WatchCloses();
    bool Plug(std::string* error);
    void RemoveLink();
    void DrainToHost();
    std::string LinkPath() const;
    void Serve();
    // Sleeps until `due` (steady clock, microseconds) unless stopping.
    void SleepUntil(int64_t dueUs);
    int64_t WireUs(size_t bytes) const;
    // Writes to the host now, all of it unless stopping.
    void WriteToHost(const uint8_t* data, size_t size);
    // When the next USB frame at or after `us` starts.
    int64_t FrameStartUs(int64_t us) const;
    // Hands host bytes to the device as the model carries them.
    void Deliver(const uint8_t* data, size_t size);
    // Counts the frame heads in bytes from the host (called with mutex_ held).
    void CountHeads(const uint8_t* data, size_t size);

    std::shared_ptr<SimDevice> device_;
    Options options_;
    mutable std::mutex mutex_;
    int master_ = -1;
    int slaveKeep_ = -1;  // held so the master side does not hang up while the host is away
    int closes_ = -1;     // inotify: every close of the terminal's node; set before the
                          // threads start, closed after they end
    std::thread closesThread_;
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
