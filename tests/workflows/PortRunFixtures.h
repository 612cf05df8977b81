#pragma once

// Helpers shared by the batch and multi-port run tests: a handheld that holds its erase until
// the test lets it go, and update files written into the test's folder.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SimFixtures.h"
#include "core/device/FirstGenProtocol.h"
#include "core/packages/UpdateFile.h"
#include "core/workflows/PortWatch.h"
#include "sim/lib/FirstGenDevice.h"
#include "sim/lib/NewGenDevice.h"

namespace kestrix::test {

using namespace std::chrono_literals;

// A first-generation handheld that stops at its first erase frame (or the first frame of
// another command) until the test opens the gate: which ports are at work at one moment is
// then seen without depending on timing. Opened `mute`, it never answers again (a device that
// was pulled).
class GatedFirstGen : public sim::FirstGenDevice {
  public:
    explicit GatedFirstGen(std::string name, uint8_t gated = firstgen::kCmdErase)
        : FirstGenDevice(Options{std::move(name), 0}), gated_(gated) {}

    void Feed(const uint8_t* data, size_t size, sim::DeviceLink& link) override {
        if (!passed_ && HoldsGated(data, size)) {
            std::unique_lock<std::mutex> lock(m_);
            arrived_ = true;
            cv_.notify_all();
            // Bounded so a failing test cannot hang its teardown.
            cv_.wait_for(lock, 60s, [&] { return open_; });
            passed_ = true;
        }
        if (mute_) return;
        FirstGenDevice::Feed(data, size, link);
    }
    bool WaitArrived(std::chrono::milliseconds timeout = 60s) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, timeout, [&] { return arrived_; });
    }
    bool Arrived() {
        std::lock_guard<std::mutex> lock(m_);
        return arrived_;
    }
    void Open(bool mute = false) {
        mute_ = mute;
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }

  private:
    // Frames are small and arrive whole; the last two bytes of the previous piece are kept in
    // case one is split.
    bool HoldsGated(const uint8_t* data, size_t size) {
        tail_.insert(tail_.end(), data, data + size);
        for (size_t i = 0; i + 2 < tail_.size(); ++i) {
            if (tail_[i] == firstgen::kFrameHead[0] && tail_[i + 1] == firstgen::kFrameHead[1] &&
                tail_[i + 2] == gated_)
                return true;
        }
        if (tail_.size() > 2) tail_.erase(tail_.begin(), tail_.end() - 2);
        return false;
    }

    const uint8_t gated_;
    std::mutex m_;
    std::condition_variable cv_;
    bool arrived_ = false;
    bool open_ = false;
    bool passed_ = false;  // the serving thread's own
    std::vector<uint8_t> tail_;
    std::atomic<bool> mute_{false};
};

// A simulated handheld that holds the first bytes it receives until the test releases it, so
// that a test sees a device exchange still at work without depending on timing.
template <typename Device>
class Held : public Device {
  public:
    using Device::Device;
    void Feed(const uint8_t* data, size_t size, sim::DeviceLink& link) override {
        {
            std::unique_lock<std::mutex> lock(m_);
            if (!released_) {
                held_ = true;
                cv_.notify_all();
                cv_.wait_for(lock, 60s, [&] { return released_; });  // bounded for teardown
            }
        }
        Device::Feed(data, size, link);
    }
    bool WaitHeld() {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, 60s, [&] { return held_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_);
        released_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    bool released_ = false;
};

inline DevTypeInfo ProductRecord(int devType, int usbType, const std::string& name) {
    DevTypeInfo p;
    p.DevType = devType;
    p.DevName = name;
    p.ShowName = name;
    p.USBType = static_cast<ProtocolKind>(usbType);  // as the catalogue gives it
    return p;
}

inline DevTypeInfo FirstGenProduct(int devType, const std::string& name) {
    return ProductRecord(devType, 0, name);
}

inline std::shared_ptr<sim::NewGenDevice> NewGenSim(const std::string& ident) {
    sim::NewGenDevice::Options o;
    o.ident = ident;
    return std::make_shared<sim::NewGenDevice>(o);
}

inline Bytes Body(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
    return b;
}

inline void WriteBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// The port list the panel would hand over: one record of `name` per port.
inline std::vector<DevTypeInfo> PortRecords(const std::vector<int>& numbers,
                                            const std::string& name) {
    std::vector<DevTypeInfo> ports;
    for (int n : numbers) {
        DevTypeInfo d;
        d.DevId = "COM" + std::to_string(n);
        d.DevName = name;
        ports.push_back(d);
    }
    return ports;
}

// Plugs first-generation handhelds in; held gates are let go (mute) before the links stop.
class PortRunFixture : public PortMapFixture {
  protected:
    void TearDown() override {
        for (auto& g : gates_) g->Open(true);
        PortMapFixture::TearDown();
    }
    std::shared_ptr<GatedFirstGen> PlugGated(int com, const std::string& name = "RK110",
                                             uint8_t gated = firstgen::kCmdErase) {
        auto dev = std::make_shared<GatedFirstGen>(name, gated);
        gates_.push_back(dev);
        Plug(dev, com);
        return dev;
    }
    std::shared_ptr<sim::FirstGenDevice> PlugReader(int com, const std::string& name = "RK110",
                                                    const std::string& faults = "") {
        sim::Faults f;
        std::string error;
        EXPECT_TRUE(sim::Faults::Parse(faults, f, &error)) << error;
        auto dev = std::make_shared<sim::FirstGenDevice>(sim::FirstGenDevice::Options{name, 0}, f);
        Plug(dev, com);
        return dev;
    }

    std::vector<std::shared_ptr<GatedFirstGen>> gates_;
};

// Counts a port watch's scans; a test waits for the next one, or for what a scan brings.
class Scans : public PortWatchObserver {
  public:
    void OnScanEnded() override {
        std::lock_guard<std::mutex> lock(m);
        ++count;
        cv.notify_all();
    }
    int Count() {
        std::lock_guard<std::mutex> lock(m);
        return count;
    }
    bool WaitFor(int n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 60s, [&] { return count >= n; });
    }
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
};

// Waits on a condition of something guarded by `m`, notified through `cv`.
template <typename Pred>
bool WaitUntil(std::mutex& m, std::condition_variable& cv, Pred pred,
               std::chrono::milliseconds timeout = 120s) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, timeout, pred);
}

}  // namespace kestrix::test
