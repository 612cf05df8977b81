#include "gui/workflows/PrintPort.h"

#include "core/device/SerialPort.h"

namespace kestrix {

CPrintPort::CPrintPort(CSerialByteFeed::Handler handler, QObject* parent,
                       CSerialByteFeed::OverrunHandler overrun)
    : m_feed(new CSerialByteFeed(std::move(handler), parent, std::move(overrun))),
      m_port(std::make_unique<CSerialPort>()) {}

// The port (and its monitor) goes first; the feed is the parent's child and goes after it.
CPrintPort::~CPrintPort() {
    m_port->Stop();
}

bool CPrintPort::Start(int port) {
    if (port < 0) return false;
    if (!m_port->Init(m_feed->Owner(), static_cast<uint32_t>(port), kBaud, 'N', 8, 1,
                      EV_RXCHAR | EV_CTS, 512)) {
        return false;
    }
    return m_port->StartMonitoring();
}

void CPrintPort::Stop() {
    m_port->Stop();
}

bool CPrintPort::IsOpen() const {
    return m_port->IsOpen();
}

bool CPrintPort::GetLineFormat(platform::LineFormat& format) const {
    return m_port->GetLineFormat(format);
}

}  // namespace kestrix
