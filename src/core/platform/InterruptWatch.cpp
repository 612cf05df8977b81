#include "core/platform/InterruptWatch.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace kestrix::platform {

namespace {

// SIGUSR2 only wakes the taking thread when the watch goes; it is never a request.
sigset_t HeldSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR2);
    return set;
}

}  // namespace

// One thread takes the held signals with sigwait: no handler runs on an arbitrary thread.
struct InterruptWatch::Taker {
    std::thread thread;
};

void InterruptWatch::HoldInterrupts() {
    const sigset_t set = HeldSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

InterruptWatch::InterruptWatch() : taker_(std::make_unique<Taker>()) {
    HoldInterrupts();
    taker_->thread = std::thread([this] {
        const sigset_t set = HeldSignals();
        int sig = 0;
        sigwait(&set, &sig);
        if (sig == SIGUSR2) return;
        which_ = sig == SIGINT ? Interrupt::CtrlC : Interrupt::EndRequest;
        arrived_.Set();
    });
}

InterruptWatch::~InterruptWatch() {
    // Wake the taking thread with a signal it waits for but ignores.
    pthread_kill(taker_->thread.native_handle(), SIGUSR2);
    taker_->thread.join();
}

}  // namespace kestrix::platform
