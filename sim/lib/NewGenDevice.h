#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "SimDevice.h"
#include "core/device/NewGenProtocol.h"

namespace kestrix::sim {

// A handheld running the new-generation loader. It checks every frame (sum and trailer), answers
// each command as the loader does and keeps what was written: erase by region base, blocks
// checked for address, index and 16-bit sum, the image check against what was written.
//
// It knows nothing of its transport: it answers through a DeviceLink, so the same device serves
// a pseudo-terminal and the simulated pass-through library.
class NewGenDevice : public SimDevice {
  public:
    struct Region {
        uint32_t base;
        uint32_t size;  // sent in the record's bytes 4..7; the host does not read it
    };
    struct Options {
        std::string ident = "PQ370|1";  // what 0x11 answers: the model, "|" and one character
        std::vector<Region> regions = DefaultRegions();  // at most 7
        std::string idTable = "ID1-0001|ID2-0002|ID3-0003|ID4-0004|ID5-0005|ID6-0006|ID7-0007";
        std::vector<uint8_t> auxInfo = {'A', 'U', 'X', '1'};
        int eraseMs = 0;              // how long an erase takes
        int bootMs = 300;             // after a restart's delay, until the loader answers
        int reenumerateDownMs = 300;  // after SwitchToLoader, how long the port is away
    };
    static std::vector<Region> DefaultRegions();

    explicit NewGenDevice(Options options, Faults faults = {});

    void Feed(const uint8_t* data, size_t size, DeviceLink& link) override;
    void Reset() override;

    // What the host did, for tests (safe from any thread).
    bool UpgradeEnded() const { return ended_.load(); }
    bool ImageChecked() const { return checked_.load(); }
    int SelectedRegion() const { return selectedRegion_.load(); }
    int Restarts() const { return restarts_.load(); }
    // Frames that came while the device was still restarting, lost as on a real device.
    int FramesWhileRestarting() const { return framesWhileRestarting_.load(); }
    uint32_t ErasedBase() const { return erasedBase_.load(); }
    std::string TimeStamp() const;
    std::vector<uint8_t> DataArea() const;

  protected:
    // How the device answers one command.
    struct Answer {
        bool send = true;
        uint8_t status = newgen::kStatusAccepted;
        std::vector<uint8_t> data;
        std::function<void(DeviceLink&)> after;  // runs once the answer has gone out
    };
    static Answer Refusal(uint8_t status);
    static Answer Data(std::vector<uint8_t> data);

    // One checked frame: `command` with its `args`. Variants with other modes override it.
    virtual Answer Handle(uint8_t command, const uint8_t* args, size_t n);
    // Goes silent now, for `delayMs` and the boot time after it, as a restarting loader does.
    void BeginRestart(uint32_t delayMs);

    const Options& options() const { return options_; }

  private:
    void Dispatch(uint8_t command, const uint8_t* args, size_t n, DeviceLink& link);
    bool Restarting() const;
    // Index of the region whose base is `address` (-1 none); 0 is the whole-file image.
    int RegionOf(uint32_t address) const;
    Answer Erase(const uint8_t* args, size_t n);
    Answer Block(const uint8_t* args, size_t n);
    Answer Check(const uint8_t* args, size_t n);
    Answer End(const uint8_t* args, size_t n);

    Options options_;
    std::vector<uint8_t> input_;
    std::chrono::steady_clock::time_point readyAt_{};

    // The erase opens an upgrade: a region (its number, 1..7) or the whole file (0).
    bool erased_ = false;
    uint32_t region_ = 0;
    uint32_t nextIndex_ = 0;
    uint32_t nextOffset_ = 0;
    uint32_t lastIndex_ = 0;
    uint32_t lastOffset_ = 0;
    bool anyStored_ = false;

    std::atomic<bool> ended_{false};
    std::atomic<bool> checked_{false};
    std::atomic<int> selectedRegion_{0};
    std::atomic<int> restarts_{0};
    std::atomic<int> framesWhileRestarting_{0};
    std::atomic<uint32_t> erasedBase_{0};
    mutable std::mutex textMutex_;
    std::string timeStamp_;
    std::vector<uint8_t> dataArea_;
};

}  // namespace kestrix::sim
