#include "core/device/SerialPort.h"

#include "core/platform/PortMap.h"
#include "core/platform/SerialLineFormat.h"
#include "core/shell/TraceLog.h"

namespace kestrix {

namespace {
constexpr uint32_t kFallbackBaud = 9600;
}

CSerialPort::~CSerialPort() {
    Stop();
}

bool CSerialPort::Init(Owner owner, uint32_t portNumber, uint32_t baudRate, char parity,
                       uint32_t dataBits, uint32_t stopBits, uint32_t eventMask,
                       uint32_t writeBufferSize) {
    Stop();
    shutdownEvent_ = std::make_unique<platform::Event>(true);
    owner_ = std::move(owner);
    portNumber_ = portNumber;
    eventMask_ = eventMask;
    writeBufferSize_ = writeBufferSize;

    std::lock_guard<std::mutex> lock(lock_);
    tty_.reset();
    auto node = platform::PortMap::Current().Resolve(static_cast<int>(portNumber));
    if (!node) return false;
    auto tty = std::make_unique<platform::SerialTty>();
    platform::PlatformError error;
    const bool supported = platform::SerialTty::IsSupportedBaud(baudRate);
    if (!tty->Open(*node, supported ? baudRate : kFallbackBaud, &error)) return false;
    // The line still works at the fallback speed, but whoever reads garbled text from it must be
    // able to find out why.
    if (!supported)
        (trace_ ? *trace_ : CTraceLog::GetInstance())
            .Info(
                "CSerialPort::Init COM%u: %u baud is not supported, the port is opened at %u baud",
                portNumber, baudRate, kFallbackBaud);
    // A framing the line cannot take leaves it as opened (raw 8N1): the monitor still receives,
    // and the caller learns nothing more from a failure here.
    (void)tty->SetLineFormat({baudRate, parity, dataBits, stopBits}, nullptr);
    tty->Purge(true, true);
    tty_ = std::move(tty);
    return true;
}

bool CSerialPort::StartMonitoring() {
    if (!shutdownEvent_ || thread_.joinable()) return false;
    {
        // Whatever was queued before monitoring starts is stale; discard it before the owner
        // can send anything, so no fresh byte is lost to the purge.
        std::lock_guard<std::mutex> lock(lock_);
        if (tty_) tty_->Purge(true, true);
    }
    threadAlive_ = true;
    thread_ = std::thread([this] { Monitor(); });
    return true;
}

void CSerialPort::Stop() {
    if (shutdownEvent_) shutdownEvent_->Set();
    if (thread_.joinable()) thread_.join();
    threadAlive_ = false;
    std::lock_guard<std::mutex> lock(lock_);
    tty_.reset();
    shutdownEvent_.reset();
}

bool CSerialPort::IsOpen() const {
    std::lock_guard<std::mutex> lock(lock_);
    return tty_ != nullptr;
}

bool CSerialPort::GetLineFormat(platform::LineFormat& format) const {
    std::lock_guard<std::mutex> lock(lock_);
    return tty_ && tty_->GetLineFormat(format, nullptr);
}

int CSerialPort::Write(const uint8_t* data, uint32_t size) {
    std::lock_guard<std::mutex> lock(lock_);
    if (!tty_) return -1;
    return tty_->Write(data, size, 1000, nullptr);
}

void CSerialPort::Notify(uint32_t message, uint32_t wParam) {
    if (owner_) owner_(message, wParam, portNumber_);
}

void CSerialPort::Monitor() {
    using W = platform::SerialTty::WaitResult;
    // The tty lives until Stop has joined this thread: it is only reset after the join.
    platform::SerialTty* tty = nullptr;
    {
        std::lock_guard<std::mutex> lock(lock_);
        tty = tty_.get();
    }
    const platform::Waitable shutdown = shutdownEvent_->WaitHandle();
    bool lineUp = tty != nullptr;
    for (;;) {
        if (!lineUp) {
            platform::WaitAny({shutdown}, -1);
            break;
        }
        const W r = tty->WaitReadable(-1, shutdown);
        if (r == W::Woken || r == W::Aborted) break;
        if (r == W::Timeout) continue;
        if (r == W::HungUp) {
            // The device has gone: deliver what it left, then wait for shutdown alone.
            if (eventMask_ & EV_RXCHAR) ReceivePass();
            lineUp = false;
            continue;
        }
        if (eventMask_ & EV_CTS) Notify(WM_SERIAL_CTS, 0);
        if (eventMask_ & EV_RXFLAG) Notify(WM_SERIAL_EVENT_CHAR, 0);
        if (eventMask_ & EV_BREAK) Notify(WM_SERIAL_BREAK, 0);
        if (eventMask_ & EV_ERR) Notify(WM_SERIAL_ERROR, 0);
        if (eventMask_ & EV_RING) Notify(WM_SERIAL_RING, 0);
        if (eventMask_ & EV_RXCHAR)
            ReceivePass();
        else {
            // Nobody reads: drop what came so the line event does not fire again at once.
            std::lock_guard<std::mutex> lock(lock_);
            if (tty_) tty_->Purge(true, false);
        }
    }
    threadAlive_ = false;
}

void CSerialPort::ReceivePass() {
    uint8_t chunk[256];
    for (;;) {
        int n;
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (!tty_) return;
            n = tty_->Read(chunk, sizeof chunk, nullptr);
        }
        if (n <= 0) return;
        for (int i = 0; i < n; ++i) Notify(WM_SERIAL_BYTE, chunk[i]);
    }
}

}  // namespace kestrix
