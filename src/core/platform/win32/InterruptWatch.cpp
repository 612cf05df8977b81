#include "core/platform/InterruptWatch.h"

#include <windows.h>

#include <mutex>

namespace kestrix::platform {

namespace {

// The console calls its handler on a thread of its own: the handler only records the request
// for the watch there is, or keeps it for the next one.
std::mutex g_mutex;
InterruptWatch* g_watch = nullptr;
Interrupt g_pending = Interrupt::None;
void (*g_deliver)(InterruptWatch*, Interrupt) = nullptr;

BOOL WINAPI TakeRequest(DWORD type) {
    const Interrupt which =
        type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT ? Interrupt::CtrlC : Interrupt::EndRequest;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_watch && g_deliver)
        g_deliver(g_watch, which);
    else if (g_pending == Interrupt::None)
        g_pending = which;
    return TRUE;
}

}  // namespace

struct InterruptWatch::Taker {
    static void Deliver(InterruptWatch* watch, Interrupt which) {
        Interrupt none = Interrupt::None;
        if (watch->which_.compare_exchange_strong(none, which)) watch->arrived_.Set();
    }
};

void InterruptWatch::HoldInterrupts() {
    static std::once_flag once;
    std::call_once(once, [] { SetConsoleCtrlHandler(TakeRequest, TRUE); });
}

InterruptWatch::InterruptWatch() : taker_(std::make_unique<Taker>()) {
    HoldInterrupts();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_deliver = &Taker::Deliver;
    g_watch = this;
    if (g_pending != Interrupt::None) {
        Taker::Deliver(this, g_pending);
        g_pending = Interrupt::None;
    }
}

InterruptWatch::~InterruptWatch() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_watch == this) g_watch = nullptr;
}

}  // namespace kestrix::platform
