/*
 * Implements the shared request behind every CancelToken copy. A State holds the raised bit, an
 * event that waits sleep on, and weak links to follower states. Raising sets the bit and the event
 * under the state's lock, then raises each live follower after releasing it, so a chain of
 * followers is reached one lock at a time.
 */
#include "core/device/CancelToken.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "core/platform/Event.h"

namespace kestrix {

struct CancelToken::State {
    std::mutex mutex;  // the followers; a raise and the followers it reaches are one step
    std::atomic<bool> raised{false};
    platform::Event event{true};
    std::vector<std::weak_ptr<State>> followers;

    void Raise() {
        std::vector<std::shared_ptr<State>> reach;
        {
            std::lock_guard<std::mutex> lock(mutex);
            raised.store(true);
            event.Set();
            // Expired followers are pruned on every raise and every new follower, so the list
            // holds only tokens that may still be alive.
            std::erase_if(followers, [](const std::weak_ptr<State>& f) { return f.expired(); });
            for (const auto& f : followers)
                if (auto s = f.lock()) reach.push_back(std::move(s));
        }
        // Outside the lock: a follower's own raise takes only its own lock, never two at once.
        for (const auto& s : reach) s->Raise();
    }
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::Cancel() const {
    state_->Raise();
}

bool CancelToken::IsCancelled() const {
    return state_->raised.load();
}

bool CancelToken::WaitFor(uint32_t ms) const {
    if (IsCancelled()) return true;
    // The wait is capped at 1<<30 ms so the cast to int stays positive. The answer comes from the
    // flag, not from how the wait ended.
    state_->event.Wait(static_cast<int>(std::min<uint32_t>(ms, 1u << 30)));
    return IsCancelled();
}

platform::Waitable CancelToken::WaitHandle() const {
    return state_->event.WaitHandle();
}

CancelToken CancelToken::Follow() const {
    return Follower(true);
}

CancelToken CancelToken::FollowFromNow() const {
    return Follower(false);
}

CancelToken CancelToken::Follower(bool raisedNow) const {
    CancelToken follower;
    bool raise = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        std::erase_if(state_->followers, [](const std::weak_ptr<State>& f) { return f.expired(); });
        state_->followers.push_back(follower.state_);
        // Follow raises the new token at once when this one is already raised. FollowFromNow
        // leaves it lowered, yet it is still listed, so a later Cancel of this token reaches it.
        raise = raisedNow && state_->raised.load();
    }
    // Raised after the lock is released, keeping to one lock at a time.
    if (raise) follower.Cancel();
    return follower;
}

}  // namespace kestrix
