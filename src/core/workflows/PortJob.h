#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/device/UsbDevInterface.h"
#include "core/packages/DevTypeInfo.h"
#include "core/packages/UpdateFile.h"
#include "core/platform/Event.h"
#include "core/workflows/PortWatch.h"
#include "core/workflows/RunResult.h"

namespace kestrix {

// What the batch and multi-port runs share: one job (one image into the handheld on one port)
// with its device object, the map of device objects at work that closing and unplugging cancel,
// the stop flag, and the pool of worker threads that end themselves.

// Where a run reads the connected devices (DevId holds the port name): a fixed list, or the
// port watch's, copied under its lock at each read.
using PortListSource = std::function<std::vector<DevTypeInfo>()>;
PortListSource FixedPortList(std::vector<DevTypeInfo> ports);
PortListSource WatchedPortList(PortWatch& watch);

// A flag that only the run's owner sets or clears and that workers read without a lock; pauses
// of a job end as soon as it is set.
class StopFlag {
  public:
    void Set() {
        value_ = true;
        event_.Set();
    }
    void Clear() {
        value_ = false;
        event_.Reset();
    }
    bool IsSet() const { return value_.load(); }
    // Sleeps up to `ms`; true when the flag was set meanwhile.
    bool Wait(uint32_t ms) { return event_.Wait(static_cast<int>(ms)); }

  private:
    std::atomic<bool> value_{false};
    platform::Event event_{true};
};

// The device objects at work, by port name, so that closing the run or pulling a device can
// cancel the operation in progress. Every cancellation request is made under its lock. A job
// registers its own cancel flag beside its device: opening a port and the programmer's
// ClosePort change the device's flag, but only the run sets the job's, so the job still sees
// the cancel before each step that changes the device, and its pauses end on it alone.
class ActiveDevices {
  public:
    void Add(const std::string& port, std::shared_ptr<CUsbDevInterface> device,
             std::shared_ptr<StopFlag> jobCancel = nullptr);
    // Removes this object only: a port unplugged and plugged in again may already have another.
    void Remove(const std::string& port, const CUsbDevInterface* device);
    void Cancel(const std::string& port);
    void CancelAll();

  private:
    struct Entry {
        std::shared_ptr<CUsbDevInterface> device;
        std::shared_ptr<StopFlag> jobCancel;
        void Cancel() {
            if (jobCancel) jobCancel->Set();
            device->CancelRequested = true;
        }
    };
    std::mutex mutex_;
    std::multimap<std::string, Entry> devices_;
};

// Up to `count` threads, each in its own slot. A thread that ends empties its own slot; the
// owner waits a bounded time for a slot and abandons a thread that does not end. A thread's
// `body` and `ended` hold a share of whatever owns the slots and everything the thread uses, so
// nothing is freed under an abandoned thread.
class WorkerSlots {
  public:
    explicit WorkerSlots(size_t count) : slots_(count) {}
    ~WorkerSlots();
    WorkerSlots(const WorkerSlots&) = delete;
    WorkerSlots& operator=(const WorkerSlots&) = delete;

    // Starts `body` in slot i when it is empty; `ended` runs on the thread once its slot is
    // empty, told whether every slot was empty at that moment. False when the slot was busy.
    bool StartIfEmpty(size_t i, std::function<void()> body,
                      std::function<void(bool allEmpty)> ended = {});
    bool AnyBusy() const;
    // Waits up to `ms` for slot i to empty; a thread still running then is abandoned and its
    // slot emptied. True when the slot was (or became) empty in time.
    bool WaitOrAbandon(size_t i, uint32_t ms);
    // Waits up to `ms` until every slot is empty and every `ended` has returned.
    bool WaitAllEmpty(uint32_t ms) const;
    // Number of threads abandoned so far.
    size_t Abandoned() const;

  private:
    struct Slot {
        std::thread thread;
        bool busy = false;
        uint64_t generation = 0;
    };
    bool AnyBusyLocked() const;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Slot> slots_;
    size_t finishing_ = 0;  // threads that left their slot and still run their `ended`
    size_t abandoned_ = 0;
};

// What a job tells its run.
struct PortJobHost {
    ActiveDevices& active;
    StopFlag& stop;  // set when the run closes: pauses end, the device is cancelled
    // Every status text of the job, in order ("Upgrading...", "Erase flash....", the percentages
    // with their number, "Wrong device.", ...). Called on the worker thread.
    std::function<void(const RowStatus&)> status;
    // Whether the run still wants this job, asked once the job is registered: a port pulled
    // just before that is then cancelled all the same. Empty: always.
    std::function<bool()> wanted = {};
};

// One image into the handheld on `portName` with a new device object: open the port (the
// programmer relatives switch to their loader and are reconnected), run the family's sequence
// with the port runs' texts and rules, close and destroy. Returns how it ended, with the
// worker result code (transfer_code) the verdict text is chosen by.
RunResult RunPortJob(const DevTypeInfo& product, const std::string& portName, int updateKind,
                     const std::vector<uint8_t>& image, PortJobHost& host);

// The loader of the batch and multi-port runs: the image and its UpdateKind from `path`, exact
// device-list names only. A programmer product's name query goes through a temporary device
// object, which `active` can cancel while it runs (registered under an empty port name); with
// `programmerName` the name is asked only when it holds none yet, and kept there. An image that
// comes out empty is refused (EmptyFile). Without `keepImage` only the wrapper is checked and
// the body is not read.
UpdateLoadResult LoadPortRunImage(const DevTypeInfo& product, int updateKind,
                                  const std::string& path, ActiveDevices& active,
                                  std::optional<std::string>* programmerName = nullptr,
                                  bool keepImage = true);

}  // namespace kestrix
