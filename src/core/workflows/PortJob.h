#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/device/CancelToken.h"
#include "core/device/UsbDevInterface.h"
#include "core/packages/DevTypeInfo.h"
#include "core/packages/UpdateFile.h"
#include "core/workflows/BoundedThread.h"
#include "core/workflows/PortWatch.h"
#include "core/workflows/RunResult.h"

namespace kestrix {

// What the batch and multi-port runs share: one job (one image into the handheld on one port)
// with its device object, the jobs at work that closing and unplugging cancel, and the pool of
// worker threads that end themselves.
//
// Thread-safety: ActiveDevices and WorkerSlots may be called from any thread; each takes only
// its own lock, and never holds it while it calls out (a worker's body and `ended` run with no
// lock of the pool held), so either may be called with a run's own locks held. RunPortJob and
// LoadPortRunImage run on the thread that calls them (a worker's, or the caller's) and wait on
// devices there.
// Every thread of the program and the order locks are taken in: docs/threads.md.

// Where a run reads the connected devices (DevId holds the port name): a fixed list, or the
// port watch's, copied under its lock at each read.
using PortListSource = std::function<std::vector<DevTypeInfo>()>;
PortListSource FixedPortList(std::vector<DevTypeInfo> ports);
PortListSource WatchedPortList(PortWatch& watch);

// The jobs at work, by port name, so that closing the run or pulling a device can cancel the
// operation in progress: each with the cancel token its device object reads.
class ActiveDevices {
  public:
    // `device` only names the entry for Remove.
    void Add(const std::string& port, const CUsbDevInterface* device, CancelToken cancel);
    // Removes this object only: a port unplugged and plugged in again may already have another.
    void Remove(const std::string& port, const CUsbDevInterface* device);
    void Cancel(const std::string& port);
    void CancelAll();

  private:
    struct Entry {
        const CUsbDevInterface* device;
        CancelToken cancel;
    };
    std::mutex mutex_;
    std::multimap<std::string, Entry> devices_;
};

// Up to `count` threads, each in its own slot, each a BoundedThread. A thread that ends empties
// its own slot; the owner stops them all in the end, each within its bound (a thread that does
// not end is let go). A thread's `body` and `ended` hold a share of whatever owns the slots and
// everything the thread uses, so nothing is freed under a thread let go.
class WorkerSlots {
  public:
    explicit WorkerSlots(size_t count);
    ~WorkerSlots();
    WorkerSlots(const WorkerSlots&) = delete;
    WorkerSlots& operator=(const WorkerSlots&) = delete;

    // Starts `body` in slot i when it is empty; `ended` runs on the thread once its slot is
    // empty, told whether every slot was empty at that moment. False when the slot was busy or
    // the slots are stopped.
    bool StartIfEmpty(size_t i, std::function<void()> body,
                      std::function<void(bool allEmpty)> ended = {});
    bool AnyBusy() const;
    // No slot starts again; each thread in turn gets up to `msEach` to return (its `ended`
    // included) and is let go if it does not, its slot emptied. Called with no lock held that an
    // `ended` takes.
    void StopAll(uint32_t msEach);
    // Waits up to `ms` until every slot is empty and every `ended` has returned.
    bool WaitAllEmpty(uint32_t ms) const;
    // Number of threads let go so far.
    size_t Abandoned() const;

  private:
    struct Slot {
        std::unique_ptr<BoundedThread> thread;
        bool busy = false;
        uint64_t generation = 0;
    };
    bool AnyBusyLocked() const;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Slot> slots_;
    size_t finishing_ = 0;  // threads that left their slot and still run their `ended`
    size_t abandoned_ = 0;
    bool stopped_ = false;
};

// What a job tells its run.
struct PortJobHost {
    ActiveDevices& active;
    // The run's cancel (the run closes): the job's own token follows it, so its pauses end and
    // its device object stops.
    CancelToken stop;
    // Every status text of the job, in order ("Upgrading...", "Erase flash....", the percentages
    // with their number, "Wrong device.", ...). Called on the worker thread.
    std::function<void(const RowStatus&)> status;
    // Whether the run still wants this job, asked once the job is registered: a port pulled
    // just before that is then cancelled all the same. Empty: always.
    std::function<bool()> wanted = {};
    // The name the handheld gave, once, as soon as it is known (on the worker thread, before
    // the next status): a job cut short after the name question still names its handheld.
    std::function<void(const std::string& name)> named = {};
    // The step the sequence has begun, for the attempt's record. Empty: not told.
    std::function<void(TransferStep step)> stepped = {};
    // The job failed after its port went away (hung up, an I/O error, removed), before the
    // job returns. Empty: not told.
    std::function<void()> portGone = {};
};

// Whether the port `dev` ran on went away under it: it hung up (or is closed under it by an
// I/O error), or the port map no longer lists `portName`. Asks the port map: for a run's end,
// never with a lock a window waits for.
bool PortWentAway(const CUsbDevInterface& dev, const std::string& portName);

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
// the body is not read. `expectedSha256` (NormalizedSha256) is the digest the user gave; empty:
// the one published beside the file, if any.
UpdateLoadResult LoadPortRunImage(const DevTypeInfo& product, int updateKind,
                                  const std::string& path, ActiveDevices& active,
                                  std::optional<std::string>* programmerName = nullptr,
                                  bool keepImage = true, const std::string& expectedSha256 = {});

}  // namespace kestrix
