// A bounded thread joins a worker that ends within its bound and lets go of one that does not,
// which then finishes on its own with everything it uses still alive.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/workflows/BoundedThread.h"

namespace kestrix::test {
namespace {

// What a worker shares with its owner: a gate it waits at, and what it did.
struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool done = false;
    std::vector<int> written;

    void Open() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
    void PassGate() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return open; });
    }
    void Finish(int value) {
        std::lock_guard<std::mutex> lock(m);
        written.assign(1000, value);  // enough memory that a freed one would show
        done = true;
        cv.notify_all();
    }
    void WaitDone() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done; });
    }
};

TEST(BoundedThread, AWorkerThatEndsInTimeIsJoinedAndOneStillRunningIsRefused) {
    auto shared = std::make_shared<Shared>();
    BoundedThread thread(60000);
    EXPECT_FALSE(thread.Running());
    EXPECT_TRUE(thread.Wait(0));  // nothing started: nothing to wait for
    ASSERT_TRUE(thread.Start([shared] {
        shared->PassGate();
        shared->Finish(1);
    }));
    EXPECT_TRUE(thread.Running());
    EXPECT_FALSE(thread.Start([] {}));  // one worker at a time
    EXPECT_FALSE(thread.Wait(0));
    shared->Open();
    EXPECT_TRUE(thread.Stop());  // within the bound: joined
    EXPECT_FALSE(thread.Running());
    EXPECT_EQ(shared->written.size(), 1000u);
    // Joined: the worker let go of its share before its end was told.
    EXPECT_EQ(shared.use_count(), 1);
    // The object takes the next worker.
    ASSERT_TRUE(thread.Start([shared] { shared->Finish(2); }));
    EXPECT_TRUE(thread.Wait(60000));
    EXPECT_EQ(shared->written.front(), 2);
}

// The owner stops and is gone while its worker is held at the gate: the worker is let go,
// holds the only share left, and finishes into memory that is still its own.
TEST(BoundedThread, AWorkerPastItsBoundIsLetGoWithItsStateKeptAlive) {
    auto shared = std::make_shared<Shared>();
    std::weak_ptr<Shared> watch = shared;
    auto told = std::make_shared<Shared>();  // how the test hears of the end
    {
        BoundedThread thread(10);
        ASSERT_TRUE(thread.Start([shared, told] {
            shared->PassGate();
            shared->Finish(3);
            told->Finish(shared->written.back());
        }));
        EXPECT_FALSE(thread.Stop());  // held at the gate: let go after its bound
        EXPECT_FALSE(thread.Running());
    }  // the owner is gone
    shared->Open();
    shared.reset();
    told->WaitDone();
    EXPECT_EQ(told->written.front(), 3);
}

// The worker holds the last share of the object that owns its thread: when it lets go, the
// owner is destroyed on the worker's own thread, which must neither join itself nor end the
// process.
TEST(BoundedThread, AWorkerMayDestroyTheObjectThatHoldsIt) {
    struct Owner {
        BoundedThread thread{60000};
        std::shared_ptr<Shared> told;
        ~Owner() { told->Finish(4); }
    };
    auto told = std::make_shared<Shared>();
    auto owner = std::make_shared<Owner>();
    owner->told = told;
    auto gate = std::make_shared<Shared>();
    ASSERT_TRUE(owner->thread.Start([owner, gate] { gate->PassGate(); }));
    owner.reset();  // the worker's share is the last
    gate->Open();
    told->WaitDone();
    EXPECT_EQ(told->written.front(), 4);
}

}  // namespace
}  // namespace kestrix::test
