#pragma once

#include <cstdint>
#include <memory>

#include "core/platform/Wait.h"

namespace kestrix {

// A run's request to stop. The run makes it and is the only one to raise it; nothing lowers
// it. Copies share one request: the run hands a copy to every device object, job and pause
// that must end when it stops, and a device object only reads the copy it was given.
//
// A token may follow another: it is raised when that one is (a job's token when its run stops),
// and still by a Cancel of its own (one pulled port). A run that starts afresh makes a new
// token rather than lowering the old one.
//
// Thread-safety: every call may be made from any thread at any time. Copying or assigning a
// token object itself is not atomic: a copy that another thread reads is given before that
// thread starts reading it. Cancel never calls out of this class and holds one lock at a time
// (its own, then each follower's), so it may be called with any other lock held.
// Every thread of the program and the order locks are taken in: docs/threads.md.
class CancelToken {
  public:
    // A fresh request, not raised.
    CancelToken();

    // Raises the request; the followers too, even those that began to follow after it was
    // first raised (see FollowFromNow). Every wait on the token ends at once.
    void Cancel() const;
    bool IsCancelled() const;
    // Sleeps up to `ms`, ending as soon as the request is raised; true when it is raised.
    bool WaitFor(uint32_t ms) const;
    // Ready while the request is raised (for a wait on a port together with the token).
    platform::Waitable WaitHandle() const;

    // A new token raised with this one: at once when this one is raised already.
    CancelToken Follow() const;
    // A new token raised only by a Cancel of this one made from now on: an exchange that must
    // still reach the device after the run was cancelled, which a further cancel breaks off.
    CancelToken FollowFromNow() const;

    // Whether both share one request.
    bool SameAs(const CancelToken& other) const { return state_ == other.state_; }

    struct State;

  private:
    CancelToken Follower(bool raisedNow) const;

    std::shared_ptr<State> state_;
};

}  // namespace kestrix
