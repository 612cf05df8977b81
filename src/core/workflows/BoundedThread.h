#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace kestrix {

// One worker thread and its owner's promise to end it within a bound. Stopping waits up to the
// bound for the worker to return and joins it; a worker still running then (stuck in a device
// operation, say) is let go. Nothing is freed under a worker let go: its function owns a share
// of everything it touches (capture the run's shared state by shared_ptr, never `this` of an
// object the owner frees), and the thread keeps its function, and this object's record of its
// end, alive until it returns. Nobody ever ends a thread by force.
//
// Thread-safety: every call comes from the owner, one at a time (one thread, or under the
// owner's lock). The worker itself may call Release on its own object, and may destroy the
// object that holds it (its last share of the run's state going with it): the thread is then
// let go rather than joined.
// Every thread of the program and the order locks are taken in: docs/threads.md.
class BoundedThread {
  public:
    // `boundMs`: what Stop and the destructor wait at most.
    explicit BoundedThread(uint32_t boundMs);
    // Stop: the worker ends within the bound or is let go.
    ~BoundedThread();
    BoundedThread(const BoundedThread&) = delete;
    BoundedThread& operator=(const BoundedThread&) = delete;

    // Starts `work` on a new thread; false while an earlier worker still runs. An earlier one
    // that has returned is joined first.
    bool Start(std::function<void()> work);
    // Whether a worker was started and has not returned yet.
    bool Running() const;
    // Waits up to `ms` for the worker to return and joins it: true when there is none (left).
    bool Wait(uint32_t ms);
    // Waits up to the bound (or `ms`) for the worker; joined: true. Otherwise it is let go and
    // keeps running on its own: false.
    bool Stop();
    bool Stop(uint32_t ms);
    // Lets the worker go at once: nobody will wait for it. For a worker whose result goes
    // elsewhere (a queued call), or one whose work is over and that only has to return.
    void Release();

    // A worker that nobody waits for: started and let go at once.
    static void Launch(std::function<void()> work);

    struct Life;

  private:
    uint32_t boundMs_;
    std::shared_ptr<Life> life_;  // shared with the worker
    std::thread thread_;
};

}  // namespace kestrix
