#include "core/workflows/BoundedThread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestrix {

// Whether the worker has returned. Shared, so that a worker let go can still record its end
// after its owner has gone.
struct BoundedThread::Life {
    mutable std::mutex mutex;
    std::condition_variable returned;
    bool running = false;

    bool WaitReturned(uint32_t ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return returned.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !running; });
    }
};

BoundedThread::BoundedThread(uint32_t boundMs) : boundMs_(boundMs) {}

BoundedThread::~BoundedThread() {
    Stop();
}

bool BoundedThread::Start(std::function<void()> work) {
    if (Running()) return false;
    if (thread_.joinable()) thread_.join();  // it has returned: the join does not wait
    life_ = std::make_shared<Life>();
    life_->running = true;
    thread_ = std::thread([life = life_, work = std::move(work)]() mutable {
        work();
        // What the work held goes before its end is told: a joined worker has let go of all.
        work = nullptr;
        std::lock_guard<std::mutex> lock(life->mutex);
        life->running = false;
        life->returned.notify_all();
    });
    return true;
}

bool BoundedThread::Running() const {
    if (!life_) return false;
    std::lock_guard<std::mutex> lock(life_->mutex);
    return life_->running;
}

bool BoundedThread::Wait(uint32_t ms) {
    if (!thread_.joinable()) return true;
    // On the worker itself (its last share of the run went with it): nothing to wait for.
    if (thread_.get_id() == std::this_thread::get_id()) return false;
    if (!life_->WaitReturned(ms)) return false;
    thread_.join();
    return true;
}

bool BoundedThread::Stop() {
    return Stop(boundMs_);
}

bool BoundedThread::Stop(uint32_t ms) {
    if (Wait(ms)) return true;
    Release();
    return false;
}

void BoundedThread::Release() {
    if (thread_.joinable()) thread_.detach();
    // Its end is its own business now: the next Start does not wait for it.
    life_.reset();
}

void BoundedThread::Launch(std::function<void()> work) {
    BoundedThread thread(0);
    thread.Start(std::move(work));
    thread.Release();
}

}  // namespace kestrix
