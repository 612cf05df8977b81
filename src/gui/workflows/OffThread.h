#pragma once

#include <QMetaObject>
#include <QObject>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "core/workflows/BoundedThread.h"

namespace kestrix {

// A way for other threads to queue calls onto a QObject's thread that is safe while the
// object is being deleted: the address is forgotten under a lock as the object goes, and Qt
// drops calls already queued to an object that has been deleted.
class CMailbox {
  public:
    static std::shared_ptr<CMailbox> For(QObject* target) {
        auto box = std::make_shared<CMailbox>();
        box->target_ = target;
        QObject::connect(target, &QObject::destroyed, [weak = std::weak_ptr<CMailbox>(box)] {
            if (auto b = weak.lock()) {
                std::lock_guard<std::mutex> lock(b->mutex_);
                b->target_ = nullptr;
            }
        });
        return box;
    }
    template <typename F>
    void Post(F&& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (target_ != nullptr)
            QMetaObject::invokeMethod(target_, std::forward<F>(call), Qt::QueuedConnection);
    }

  private:
    std::mutex mutex_;
    QObject* target_ = nullptr;
};

// Runs `work` on a thread of its own and hands its result to `done` on `context`'s thread.
// The GUI thread never waits for it (a bounded thread let go at once): `work` must hold a share
// of everything it touches, and `done` is dropped when `context` has gone meanwhile.
// Every thread of the program and the order locks are taken in: docs/threads.md.
template <typename Work, typename Done>
void RunOffThread(QObject* context, Work work, Done done) {
    std::shared_ptr<CMailbox> box = CMailbox::For(context);
    BoundedThread::Launch([box, work = std::move(work), done = std::move(done)]() mutable {
        using Result = std::invoke_result_t<Work&>;
        if constexpr (std::is_void_v<Result>) {
            work();
            box->Post(std::move(done));
        } else {
            box->Post(
                [done = std::move(done), result = work()]() mutable { done(std::move(result)); });
        }
    });
}

}  // namespace kestrix
