#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/platform/Event.h"
#include "core/platform/PlatformError.h"
#include "core/platform/SerialLineFormat.h"
#include "core/platform/Wait.h"

namespace kestrix::platform {

class InProcessPort;

// One open serial device node: exclusive, raw 8N1 at the requested speed, non-blocking.
// Reads return at once with what has arrived; waits are bounded and can be cut short by
// Abort() from another thread (closing a port under a worker that waits on it).
class SerialTty {
  public:
    enum class WaitResult { Readable, Timeout, HungUp, Aborted, Woken };

    SerialTty() = default;
    ~SerialTty();
    SerialTty(const SerialTty&) = delete;
    SerialTty& operator=(const SerialTty&) = delete;

    // Opens `node` exclusively (TIOCEXCL and an advisory lock). A node that exists but may not
    // be opened gives an error whose advice says what to do (PortDiagnosis), also recorded in
    // the PortProblemLog. Only a serial line is opened: a node that is no terminal (/dev/null),
    // this process's own terminal, or a line of another user's is refused. Close puts the
    // line's settings back as Open found them.
    bool Open(const std::string& node, uint32_t baud, PlatformError* error);
    void Close();
    bool IsOpen() const { return fd_ >= 0 || inProcess_ != nullptr; }
    // The open line as the system knows it (a descriptor, on Windows a handle), for tests that
    // ask the driver about it directly; -1 when closed.
    intptr_t NativeHandle() const { return fd_; }
    const std::string& node() const { return node_; }

    // Changes the line speed of an open port.
    bool SetBaud(uint32_t baud, PlatformError* error);
    // Sets parity, data bits, stop bits and speed in one step. False, with the reason, when the
    // format is not valid or the driver refuses it; the line is unchanged then.
    bool SetLineFormat(const LineFormat& format, PlatformError* error);
    // What the driver holds for the line now. Pseudo-terminals keep the stop bits and the
    // parity sense but always report 8 data bits without parity.
    bool GetLineFormat(LineFormat& format, PlatformError* error) const;
    // Bytes in the receive queue; -1 when the device has gone (hang-up) or the query failed.
    int BytesWaiting(PlatformError* error);
    // Up to `max` bytes that have arrived; 0 when none; -1 on failure (device gone).
    int Read(uint8_t* buffer, size_t max, PlatformError* error);
    // Writes `size` bytes, waiting at most `timeoutMs` for room; returns what went out (may be
    // short when the time ran out) or -1 when the device failed or has gone.
    int Write(const uint8_t* data, size_t size, int timeoutMs, PlatformError* error);
    // Discards the receive and/or transmit queue.
    bool Purge(bool receive, bool transmit);
    // Ready when bytes have arrived or the device has gone: for a wait on the port together
    // with other things (WaitAny); WaitReadable tells which of the two it was.
    // On Windows a COM port's arrival event is armed by WaitReadable only: wait on the port
    // there (a port inside this process has one to wait on anywhere).
    Waitable WaitHandle() const;
    // Waits at most `timeoutMs` (negative: no limit) for bytes to read; ends early on hang-up,
    // Abort(), or when `wake` (optional) is ready.
    WaitResult WaitReadable(int timeoutMs, Waitable wake = {});

    // Wakes every waiter for good: the port is being closed from another thread.
    void Abort() { aborted_.Set(); }
    bool IsAborted() const { return aborted_.IsSet(); }

    static bool IsSupportedBaud(uint32_t baud);
    // Why `node` is no serial line Open would drive ("/dev/null is not a serial port"); empty
    // when it is one, or when it cannot be told without the user's right to open it.
    static std::string Refusal(const std::string& node);

  private:
    // The system's own port, in one form per platform (SerialTtyNative.cpp). The calls above
    // reach a port inside this process instead when the node names one: that forwarding is
    // written once, for every platform (SerialTty.cpp).
    bool OpenNative(const std::string& node, uint32_t baud, PlatformError* error);
    void CloseNative();
    bool SetBaudNative(uint32_t baud, PlatformError* error);
    bool SetLineFormatNative(const LineFormat& format, PlatformError* error);
    bool GetLineFormatNative(LineFormat& format, PlatformError* error) const;
    int BytesWaitingNative(PlatformError* error);
    int ReadNative(uint8_t* buffer, size_t max, PlatformError* error);
    int WriteNative(const uint8_t* data, size_t size, int timeoutMs, PlatformError* error);
    bool PurgeNative(bool receive, bool transmit);
    Waitable WaitHandleNative() const;
    WaitResult WaitReadableNative(int timeoutMs, Waitable wake);
    static std::string RefusalNative(const std::string& node);

#ifdef _WIN32
    // The port's handle (-1 when closed) and its overlapped reads, writes and line-event wait.
    intptr_t fd_ = -1;
    struct Io;
    struct IoDeleter {
        void operator()(Io* io) const;
    };
    std::unique_ptr<Io, IoDeleter> io_;
#else
    int fd_ = -1;
#endif
    std::string node_;
    // The line's settings as Open found them (termios, kept out of this header).
    struct SavedSettings;
    struct SavedSettingsDeleter {
        void operator()(SavedSettings* s) const;
    };
    std::unique_ptr<SavedSettings, SavedSettingsDeleter> saved_;
    Event aborted_{true};
    // Set instead of fd_ when the node names a port inside this process (InProcessPorts).
    std::shared_ptr<InProcessPort> inProcess_;
};

}  // namespace kestrix::platform
