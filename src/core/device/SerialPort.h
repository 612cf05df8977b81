#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/device/Messages.h"
#include "core/platform/Event.h"
#include "core/platform/SerialLineFormat.h"
#include "core/platform/SerialTty.h"

namespace kestrix {

// A port with a monitor thread that hands every received byte to its owner, one notification a
// byte, in order. Notifications are delivered synchronously on the monitor thread (the owner
// re-posts them to its own thread if it needs to); the port lock is never held while the owner
// runs, so the owner may call into the port from its handler.
// Every thread of the program and the order locks are taken in: docs/threads.md.
//
// On Linux a "line event" is data arriving on the tty: each one produces the notifications of
// the event mask (CTS change, event character, break, line error, ring, in that order) and, when
// the mask has EV_RXCHAR, a receive pass. Modem-line changes themselves are not watched.
class CTraceLog;

class CSerialPort {
  public:
    using Owner = std::function<void(uint32_t message, uint32_t wParam, uint32_t lParam)>;

    CSerialPort() = default;
    virtual ~CSerialPort();
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    // Ends a running monitor, then opens COM<portNumber> with the given speed and framing
    // (parity 'N', 'O', 'E', 'M' or 'S'; 5 to 8 data bits; 1 or 2 stop bits). False only when
    // the port cannot be opened; a framing the line refuses leaves it at 8N1, as the monitor
    // works without it.
    bool Init(Owner owner, uint32_t portNumber, uint32_t baudRate = 57600, char parity = 'N',
              uint32_t dataBits = 8, uint32_t stopBits = 1, uint32_t eventMask = EV_RXCHAR | EV_CTS,
              uint32_t writeBufferSize = 512);
    bool StartMonitoring();
    // Where Init says that it opened the line at another speed than asked (default: the
    // process-wide trace log).
    void SetTrace(CTraceLog* trace) { trace_ = trace; }
    // Ends the monitor thread and closes the port.
    void Stop();

    // The speed and framing the open line has now; false when no port is open.
    bool GetLineFormat(platform::LineFormat& format) const;
    bool IsOpen() const;

    bool IsThreadAlive() const { return threadAlive_.load(); }
    uint32_t PortNumber() const { return portNumber_; }
    uint32_t EventMask() const { return eventMask_; }
    // Writes to the port (the owner may send as well as receive); -1 when not open.
    int Write(const uint8_t* data, uint32_t size);

  private:
    CTraceLog* trace_ = nullptr;
    void Monitor();
    void ReceivePass();
    void Notify(uint32_t message, uint32_t wParam);

    mutable std::mutex lock_;
    std::unique_ptr<platform::SerialTty> tty_;
    std::thread thread_;
    std::atomic<bool> threadAlive_{false};
    std::unique_ptr<platform::Event> shutdownEvent_;
    Owner owner_;
    uint32_t portNumber_ = 0;
    uint32_t eventMask_ = 0;
    uint32_t writeBufferSize_ = 0;
};

}  // namespace kestrix
