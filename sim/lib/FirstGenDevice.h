#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "SimDevice.h"

namespace kestrix::sim {

// A handheld running the first-generation loader. It answers every frame as the loader does,
// checks what the host sends (unlock pattern, erase parameters, block address, length, sum and
// index) and keeps what was written.
class FirstGenDevice : public SimDevice {
public:
    struct Options {
        std::string name = "RK110";  // what 0xC9 answers
        int eraseMs = 0;             // how long an erase takes
    };

    explicit FirstGenDevice(Options options, Faults faults = {});

    void Feed(const uint8_t* data, size_t size, DeviceLink& link) override;
    void OnIdle(DeviceLink& link) override;
    bool WantsIdle() const override { return !input_.empty() || awaitingPacket_; }
    void Reset() override;

    bool UpgradeEnded() const { return ended_; }
    // The update kind the host unlocked with: 0 whole file, 1 other; -1 not unlocked.
    int UnlockedKind() const { return unlockedKind_; }
    const std::vector<uint8_t>& DataArea() const { return dataArea_; }

private:
    // Handles one complete frame at the start of input_; false when more bytes are needed.
    bool HandleFrame(DeviceLink& link, bool idle);
    void HandlePacket(DeviceLink& link);
    void Status(DeviceLink& link, int command, uint8_t status);

    Options options_;
    std::vector<uint8_t> input_;
    std::atomic<int> unlockedKind_{-1};
    bool erased_ = false;
    std::atomic<bool> ended_{false};
    // The block header accepted last, whose data packet is awaited.
    bool awaitingPacket_ = false;
    std::chrono::steady_clock::time_point headerAcceptedAt_{};
    uint32_t packetAddress_ = 0;
    uint32_t packetLength_ = 0;
    // Where the next block must go, and its index.
    uint32_t nextAddress_ = 0;
    uint32_t nextIndex_ = 0;
    uint32_t lastAddress_ = 0;
    bool anyStored_ = false;
    std::vector<uint8_t> dataArea_;
};

}  // namespace kestrix::sim
