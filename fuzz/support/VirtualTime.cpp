// The platform layer's clock and event, on virtual time, for single-threaded fuzz targets.
// Each definition replaces the one in Clock.cpp or Event.cpp: the linker takes these first and
// so never pulls those objects from the core's library (a duplicate definition would mean one
// of them grew a function this file lacks: add it here).

#include "VirtualTime.h"

#include <cstdlib>

#include "core/platform/Clock.h"
#include "core/platform/Event.h"

namespace kestrix::fuzz {
namespace {
uint32_t g_now = 0;
}  // namespace

uint32_t VirtualNow() {
    return g_now;
}
void AdvanceVirtualTime(uint32_t ms) {
    g_now += ms;
}

}  // namespace kestrix::fuzz

namespace kestrix::platform {

uint32_t TickCount() {
    return fuzz::VirtualNow();
}

void SleepMs(uint32_t ms) {
    fuzz::AdvanceVirtualTime(ms);
}

// No descriptor: fd_ holds the state, -1 clear and -2 set, so a poll on it (which never
// happens on these targets) would ignore it rather than read another descriptor.
namespace {
constexpr int kClear = -1;
constexpr int kSet = -2;
}  // namespace

Event::Event(bool manualReset, bool initiallySet) : manualReset_(manualReset) {
    fd_ = initiallySet ? kSet : kClear;
}
Event::~Event() = default;
void Event::Set() {
    fd_ = kSet;
}
void Event::Reset() {
    fd_ = kClear;
}
bool Event::IsSet() const {
    return fd_ == kSet;
}
bool Event::TryConsume() {
    if (fd_ != kSet) return false;
    if (!manualReset_) fd_ = kClear;
    return true;
}
bool Event::Wait(int timeoutMs) {
    if (TryConsume()) return true;
    // Nobody else runs to set it: an endless wait here would hang the real program too.
    if (timeoutMs < 0) std::abort();
    fuzz::AdvanceVirtualTime(static_cast<uint32_t>(timeoutMs));
    return false;
}

}  // namespace kestrix::platform
