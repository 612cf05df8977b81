#pragma once

#include <QObject>
#include <memory>

#include "core/platform/SerialLineFormat.h"
#include "gui/workflows/SerialByteFeed.h"

namespace kestrix {

class CSerialPort;

// The port a handheld prints to, as the RK120 page's print mode uses it: the handheld's
// USB serial port at 57600 baud 8N1, watched by a monitor thread whose bytes reach `handler`
// on the window thread by queued calls.
class CPrintPort {
  public:
    static constexpr uint32_t kBaud = 57600;

    CPrintPort(CSerialByteFeed::Handler handler, QObject* parent,
               CSerialByteFeed::OverrunHandler overrun = {});
    ~CPrintPort();
    CPrintPort(const CPrintPort&) = delete;
    CPrintPort& operator=(const CPrintPort&) = delete;

    // Opens COM<port> (received characters and CTS changes reported, 512-byte write buffer)
    // and starts watching it. False when the port cannot be opened.
    bool Start(int port);
    // Ends the watching and closes the port; nothing waits on the window thread meanwhile.
    void Stop();
    bool IsOpen() const;
    // The speed and framing the open line has now.
    bool GetLineFormat(platform::LineFormat& format) const;

  private:
    CSerialByteFeed* m_feed;
    std::unique_ptr<CSerialPort> m_port;
};

}  // namespace kestrix
