#include "core/platform/Event.h"

#include <windows.h>

#include <stdexcept>

#include "core/platform/Clock.h"

namespace kestrix::platform {

// Underneath is always a manual-reset event: WaitAny must not consume an auto-reset one, so
// this object does its own consuming, under its lock, so that a Set racing a consume is never
// lost.
Event::Event(bool manualReset, bool initiallySet) : manualReset_(manualReset) {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (h == nullptr) throw std::runtime_error("CreateEvent failed");
    handle_ = reinterpret_cast<intptr_t>(h);
    if (initiallySet) Set();
}

Event::~Event() {
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void Event::Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    SetEvent(reinterpret_cast<HANDLE>(handle_));
}

void Event::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = false;
    ResetEvent(reinterpret_cast<HANDLE>(handle_));
}

bool Event::IsSet() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
}

bool Event::TryConsume() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!set_) return false;
    set_ = false;
    ResetEvent(reinterpret_cast<HANDLE>(handle_));
    return true;
}

}  // namespace kestrix::platform
