/*
 * Carries a handheld's serial printout to a byte callback. Start opens the port at kBaud 8N1 and
 * starts its monitor, and the monitor's callbacks reach `m_sink` only for received bytes.
 */
#include "core/workflows/PrintLink.h"

#include "core/device/Messages.h"
#include "core/device/SerialPort.h"

namespace kestrix {

PrintLink::PrintLink(ByteSink sink)
    : m_sink(std::move(sink)), m_port(std::make_unique<CSerialPort>()) {}

PrintLink::~PrintLink() {
    m_port->Stop();
}

bool PrintLink::Start(int port) {
    // A negative port is refused here, before the cast to uint32_t would turn it into a huge port
    // number.
    if (port < 0) return false;
    // Only received bytes matter to a printout; the line's other notices are dropped here.
    auto owner = [sink = m_sink](uint32_t message, uint32_t wParam, uint32_t lParam) {
        if (message == WM_SERIAL_BYTE) sink(static_cast<uint8_t>(wParam), lParam);
    };
    if (!m_port->Init(owner, static_cast<uint32_t>(port), kBaud, 'N', 8, 1, EV_RXCHAR | EV_CTS,
                      512)) {
        return false;
    }
    return m_port->StartMonitoring();
}

void PrintLink::Stop() {
    m_port->Stop();
}

bool PrintLink::IsOpen() const {
    return m_port->IsOpen();
}

bool PrintLink::GetLineFormat(platform::LineFormat& format) const {
    return m_port->GetLineFormat(format);
}

}  // namespace kestrix
