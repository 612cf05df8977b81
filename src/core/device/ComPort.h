#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/device/CaptureTap.h"
#include "core/platform/PlatformError.h"
#include "core/platform/SerialTty.h"

namespace kestrix {

// A blocking COM port without a thread of its own: every device object talks through one.
// Reads never wait for bytes that have not arrived; the protocols wait between reads with
// WaitReadable, which sleeps on the port instead of polling.
//
// Close() may be called from another thread to break off a running operation: the port is
// marked closed at once and its waiters woken; the open line itself goes when the last I/O
// call using it returns, so nothing is closed under a running read or write.
class CComPort {
  public:
    // Receives the failure texts ("ReadFile failed, error = %d", ...), as the owner window did.
    using Owner = std::function<void(const char* text)>;

    // The driver time-outs the port is opened with, in milliseconds.
    struct Timeouts {
        uint32_t readInterval;     // the largest value: reads return at once with what arrived
        uint32_t readMultiplier;   // per byte: 11000 / baud + 1
        uint32_t readConstant;     // 40
        uint32_t writeMultiplier;  // per byte: 11000 / baud + 1
        uint32_t writeConstant;    // 0
    };
    static Timeouts ComputeTimeouts(uint32_t baudRate);

    CComPort() = default;
    ~CComPort() { Close(); }
    CComPort(const CComPort&) = delete;
    CComPort& operator=(const CComPort&) = delete;

    // Stores the owner first; an open port stays as it is (the number given is then ignored).
    bool Open(uint32_t portNumber, uint32_t baudRate, Owner owner = nullptr);
    bool Close();
    int Write(const uint8_t* buffer, uint32_t length);
    int Read(uint8_t* buffer, uint32_t maxLength);
    // Bit 0: discard the receive queue; bit 1: discard the transmit queue.
    bool Purge(uint32_t flags);
    bool IsOpen() const;

    // Waits at most `ms` for bytes to read; ends early when the port closes or hangs up, or when
    // `wakeFd` becomes readable. Returns what ended the wait.
    platform::SerialTty::WaitResult WaitReadable(uint32_t ms, platform::Waitable wake = {}) const;

    // Why the last Open failed (empty after a success); the owner is not told of a failed open.
    platform::PlatformError LastError() const;
    uint32_t PortNumber() const { return portNumber_; }
    Timeouts GetTimeouts() const { return timeouts_; }
    // What a capture hears of this port: its opens and closes here, its bytes from the device
    // object that knows where a frame begins.
    capture::PortTap& Tap() { return tap_; }

  private:
    void Report(const char* format, int code);
    std::shared_ptr<platform::SerialTty> Tty() const;

    mutable std::mutex mutex_;
    std::shared_ptr<platform::SerialTty> tty_;
    Owner owner_;
    bool open_ = false;
    uint32_t portNumber_ = 0;
    Timeouts timeouts_{};
    platform::PlatformError lastError_;
    capture::PortTap tap_;
};

}  // namespace kestrix
