/*
 * Drives a serial port through a shared SerialTty handle guarded by one mutex. Open resolves a COM
 * number through the current port map and opens the line; Close moves the handle out and aborts
 * it. Each I/O call first takes its own reference through Tty, so a concurrent Close cannot free
 * the line under it. Failures go as formatted texts to the owner callback, which is copied out
 * under the lock and called without it. The tap hears of every successful open and close.
 */
#include "core/device/ComPort.h"

#include <cerrno>
#include <cstdio>
#include <limits>

#include "core/platform/PortMap.h"

namespace kestrix {

CComPort::Timeouts CComPort::ComputeTimeouts(uint32_t baudRate) {
    // Example: at 9600 baud 11000 / 9600 is 1, giving 2 ms per byte; at 115200 it is 0, giving 1
    // ms. Baud 0 skips the division and also gives 1.
    uint32_t perByte = (baudRate == 0 ? 0 : 11000 / baudRate) + 1;
    return Timeouts{std::numeric_limits<uint32_t>::max(), perByte, 40, perByte, 0};
}

void CComPort::Report(const char* format, int code) {
    Owner owner;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        owner = owner_;
    }
    // Without an owner, failures are not reported anywhere.
    if (!owner) return;
    char text[128];
    std::snprintf(text, sizeof text, format, code);
    owner(text);
}

std::shared_ptr<platform::SerialTty> CComPort::Tty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_ ? tty_ : nullptr;
}

bool CComPort::Open(uint32_t portNumber, uint32_t baudRate, Owner owner) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        owner_ = std::move(owner);
        // An open port returns true after only its owner is replaced; lastError_ is cleared only
        // before a real attempt.
        if (open_) return true;
        lastError_ = {};
    }
    auto map = platform::PortMap::Current();
    auto node = map.Resolve(static_cast<int>(portNumber));
    auto tty = std::make_shared<platform::SerialTty>();
    platform::PlatformError error;
    // An unresolved number becomes an ENOENT error, kept for LastError and not sent to the owner.
    if (!node) {
        error = platform::PlatformError::FromErrno(
            ENOENT, "COM" + std::to_string(portNumber) + " is not plugged in");
    } else if (tty->Open(*node, baudRate, &error)) {
        std::lock_guard<std::mutex> lock(mutex_);
        tty_ = std::move(tty);
        open_ = true;
        portNumber_ = portNumber;
        timeouts_ = ComputeTimeouts(baudRate);
        tap_.Opened("COM" + std::to_string(portNumber), baudRate);
        return true;
    } else if (error.context.rfind("set ", 0) == 0) {
        // The line settings were refused: the device is there but cannot run at this speed.
        Report("SetCommState failed, error = %d", error.code);
    }
    // Reached on every failed open, reported or not.
    std::lock_guard<std::mutex> lock(mutex_);
    lastError_ = error;
    return false;
}

bool CComPort::Close() {
    std::shared_ptr<platform::SerialTty> tty;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Closing a closed port still succeeds. The handle is taken under the lock and aborted
        // outside it, so I/O calls holding their own reference can finish.
        if (!open_ || !tty_) return true;
        tty = std::move(tty_);
        open_ = false;
    }
    tty->Abort();
    tap_.Closed();
    return true;
}

bool CComPort::IsOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_ && tty_;
}

int CComPort::Write(const uint8_t* buffer, uint32_t length) {
    auto tty = Tty();
    if (!tty) return -1;
    // Example: writing 100 bytes at 9600 baud allows 2 * 100 + 0 = 200 ms. The 64-bit product and
    // the 1<<30 cap keep the int argument from overflowing.
    uint64_t limit =
        static_cast<uint64_t>(timeouts_.writeMultiplier) * length + timeouts_.writeConstant;
    platform::PlatformError error;
    int n =
        tty->Write(buffer, length, static_cast<int>(std::min<uint64_t>(limit, 1u << 30)), &error);
    if (n < 0) Report("WriteFile failed, error = %d", error.code);
    return n;
}

int CComPort::Read(uint8_t* buffer, uint32_t maxLength) {
    auto tty = Tty();
    if (!tty) return -1;
    platform::PlatformError error;
    int waiting = tty->BytesWaiting(&error);
    if (waiting < 0) {
        Report("ClearCommError failed, error = %d", error.code);
        return -1;
    }
    // Read takes only bytes already waiting, at most maxLength, and returns 0 at once when there
    // are none.
    if (waiting == 0) return 0;
    int n =
        tty->Read(buffer, std::min<uint32_t>(static_cast<uint32_t>(waiting), maxLength), &error);
    if (n < 0) Report("ReadFile failed, error = %d", error.code);
    return n;
}

bool CComPort::Purge(uint32_t flags) {
    auto tty = Tty();
    if (!tty) return false;
    return tty->Purge(flags & 1u, flags & 2u);
}

platform::SerialTty::WaitResult CComPort::WaitReadable(uint32_t ms, platform::Waitable wake) const {
    auto tty = Tty();
    // A closed port ends the wait at once as HungUp.
    if (!tty) return platform::SerialTty::WaitResult::HungUp;
    return tty->WaitReadable(static_cast<int>(std::min<uint32_t>(ms, 1u << 30)), wake);
}

platform::PlatformError CComPort::LastError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastError_;
}

}  // namespace kestrix
