#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "SimDevice.h"

namespace kestrix::sim {

// A handheld running the first-generation loader. It answers every frame as the loader does,
// checks what the host sends (unlock pattern, erase parameters, block address, length, sum and
// index) and keeps what was written.
class FirstGenDevice : public SimDevice {
  public:
    using Pattern = std::array<uint8_t, 5>;
    struct Options {
        std::string name = "RK110";  // what 0xC9 answers
        // How long an erase takes, by the kind of image it is for: a whole file (the
        // application area), or anything else (a data image, several times larger).
        int eraseMs = 0;       // whole file
        int dataEraseMs = -1;  // any other kind; -1: as a whole file
        // The unlock patterns of 0xC0 this handheld's loader knows (the program's defaults).
        Pattern unlockWholeFile = DefaultPattern(0);
        Pattern unlockOther = DefaultPattern(1);
    };
    static Pattern DefaultPattern(int kind);

    explicit FirstGenDevice(Options options, Faults faults = {});

    void Feed(const uint8_t* data, size_t size, DeviceLink& link) override;
    void OnIdle(DeviceLink& link) override;
    bool WantsIdle() const override { return !input_.empty() || awaitingPacket_; }
    void Reset() override;

    bool UpgradeEnded() const { return ended_; }
    // The update kind the host unlocked with: 0 whole file, 1 other; -1 not unlocked.
    int UnlockedKind() const { return unlockedKind_; }
    const std::vector<uint8_t>& DataArea() const { return dataArea_; }
    // Erase frames answered so far.
    int ErasesAnswered() const { return erasesAnswered_.load(); }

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
    std::atomic<int> erasesAnswered_{0};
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
