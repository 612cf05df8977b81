#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace kestrix {

class CSerialPort;
namespace platform {
struct LineFormat;
}

// The port a handheld prints to: its USB serial port at 57600 baud 8N1, watched by a monitor
// thread that hands every received byte to `sink`.
//
// Threads: Start, Stop, IsOpen and GetLineFormat come from the owner's thread. `sink` runs on
// the monitor thread and must never wait for the owner's thread (the owner may be stopping the
// port meanwhile); once Stop or the destructor has returned it runs no more.
// Every thread of the program and the order locks are taken in: docs/threads.md.
class PrintLink {
  public:
    static constexpr uint32_t kBaud = 57600;
    using ByteSink = std::function<void(uint8_t byte, uint32_t port)>;

    explicit PrintLink(ByteSink sink);
    ~PrintLink();
    PrintLink(const PrintLink&) = delete;
    PrintLink& operator=(const PrintLink&) = delete;

    // Opens COM<port> (received characters and CTS changes watched, 512-byte write buffer) and
    // starts watching it. False when the port cannot be opened.
    bool Start(int port);
    // Ends the watching and closes the port.
    void Stop();
    bool IsOpen() const;
    // The speed and framing the open line has now.
    bool GetLineFormat(platform::LineFormat& format) const;

  private:
    ByteSink m_sink;
    std::unique_ptr<CSerialPort> m_port;
};

}  // namespace kestrix
