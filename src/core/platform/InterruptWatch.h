#pragma once

#include <atomic>
#include <memory>

#include "core/platform/Event.h"
#include "core/platform/Wait.h"

namespace kestrix::platform {

// The requests to stop a command-line program gets from outside: Ctrl-C at its terminal, and
// the polite request to end that a service manager or `kill` sends.
enum class Interrupt { None, CtrlC, EndRequest };

// Takes those requests as an event rather than letting them end the process: a program's main
// thread waits on WaitHandle() together with its own work, and ends that work in order.
//
// HoldInterrupts() must come first, before the program starts any other thread: every thread
// started after it leaves the requests to the watch (a request that arrives in between waits
// for the watch). Only one watch at a time; it stops taking requests when it goes.
class InterruptWatch {
  public:
    // Keeps the requests from ending the process from now on, in this thread and every thread
    // it starts later. Idempotent.
    static void HoldInterrupts();

    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // Ready once a request has arrived (and from then on).
    Waitable WaitHandle() const { return arrived_.WaitHandle(); }
    bool Interrupted() const { return which_.load() != Interrupt::None; }
    // The first request that arrived.
    Interrupt Which() const { return which_.load(); }

  private:
    Event arrived_{true};
    std::atomic<Interrupt> which_{Interrupt::None};
    struct Taker;
    std::unique_ptr<Taker> taker_;
};

}  // namespace kestrix::platform
