/*
 * Routes each SerialTty call either to a port inside this process or to the platform's Native
 * methods. Open makes the choice: the port it finds is kept in inProcess_, while OpenNative sets
 * fd_ instead. Later calls check inProcess_ first, then fd_, and NotOpen reports a port that is
 * neither. Open always closes the previous port and rearms aborted_ before opening. WaitReadable
 * on an in-process port waits on three handles at once: the abort event, the caller's wake handle
 * and the port's readability.
 */
#include "core/platform/SerialTty.h"

#include <cerrno>
#include <string>
#include <utility>

#include "core/platform/InProcessPort.h"

namespace kestrix::platform {

// Every call goes to the port inside this process when Open found its node there, else to the
// system's port: the tests' simulated handhelds are reached the same way on every platform,
// and a real port never meets this branch. A port that is not open is not asked at all.

namespace {

// Fills `error` (if given) with EBADF and the caller's context, then hands back the caller's
// failure value, false or -1, so each forwarder reports a closed port in one line.
template <typename Result>
Result NotOpen(PlatformError* error, std::string what, Result result) {
    if (error) *error = PlatformError::FromErrno(EBADF, std::move(what));
    return result;
}

}  // namespace

// Releases the host side of an in-process port, or puts a native line's settings back and drops
// its lock.
SerialTty::~SerialTty() {
    Close();
}

// Names of in-process ports are never refused; only a system node is opened and examined.
std::string SerialTty::Refusal(const std::string& node) {
    if (InProcessPorts::IsNode(node)) return {};
    return RefusalNative(node);
}

bool SerialTty::Open(const std::string& node, uint32_t baud, PlatformError* error) {
    // Reopening releases whatever this object held before, and resetting aborted_ keeps an Abort
    // from the earlier session from ending the new one's waits at once.
    Close();
    aborted_.Reset();
    if (!InProcessPorts::IsNode(node)) return OpenNative(node, baud, error);
    auto port = InProcessPorts::Find(node);
    // A name in the in-process form with no port registered fails like a missing device file:
    // ENOENT.
    if (!port) {
        if (error) *error = PlatformError::FromErrno(ENOENT, "open " + node);
        return false;
    }
    // inProcess_ and node_ are set only after OpenHost succeeds, so a failed open leaves IsOpen
    // false.
    if (!port->OpenHost(baud, error)) return false;
    inProcess_ = std::move(port);
    node_ = node;
    return true;
}

// Safe to call repeatedly: CloseNative does nothing while fd_ is negative.
void SerialTty::Close() {
    if (inProcess_) inProcess_->CloseHost();
    inProcess_.reset();
    CloseNative();
}

Waitable SerialTty::WaitHandle() const {
    return inProcess_ ? inProcess_->HostReadable() : WaitHandleNative();
}

bool SerialTty::SetBaud(uint32_t baud, PlatformError* error) {
    if (inProcess_) return inProcess_->SetBaud(baud, error);
    // The Native methods use fd_ unchecked, so a closed port is caught here.
    if (fd_ < 0) return NotOpen(error, "set baud rate on " + node_, false);
    return SetBaudNative(baud, error);
}

bool SerialTty::SetLineFormat(const LineFormat& format, PlatformError* error) {
    if (inProcess_) return inProcess_->SetLineFormat(format, error);
    if (fd_ < 0) return NotOpen(error, "set line format on " + node_, false);
    return SetLineFormatNative(format, error);
}

bool SerialTty::GetLineFormat(LineFormat& format, PlatformError* error) const {
    if (inProcess_) return inProcess_->GetLineFormat(format, error);
    if (fd_ < 0) return NotOpen(error, "read line format of " + node_, false);
    return GetLineFormatNative(format, error);
}

int SerialTty::BytesWaiting(PlatformError* error) {
    if (inProcess_) return inProcess_->HostBytesWaiting(error);
    if (fd_ < 0) return NotOpen(error, "query " + node_, -1);
    return BytesWaitingNative(error);
}

int SerialTty::Read(uint8_t* buffer, size_t max, PlatformError* error) {
    if (inProcess_) return inProcess_->HostRead(buffer, max, error);
    if (fd_ < 0) return NotOpen(error, "read " + node_, -1);
    return ReadNative(buffer, max, error);
}

int SerialTty::Write(const uint8_t* data, size_t size, int timeoutMs, PlatformError* error) {
    // The in-process write is given the abort handle, so Abort cuts a write that waits for room
    // short; WriteNative polls aborted_ itself.
    if (inProcess_)
        return inProcess_->HostWrite(data, size, timeoutMs, aborted_.WaitHandle(), error);
    if (fd_ < 0) return NotOpen(error, "write " + node_, -1);
    return WriteNative(data, size, timeoutMs, error);
}

bool SerialTty::Purge(bool receive, bool transmit) {
    if (inProcess_) {
        inProcess_->HostPurge(receive, transmit);
        return true;
    }
    // A closed port gives false with no error to report; an in-process purge cannot fail.
    return fd_ >= 0 && PurgeNative(receive, transmit);
}

SerialTty::WaitResult SerialTty::WaitReadable(int timeoutMs, Waitable wake) {
    // A closed port answers HungUp, so a loop that waits on it ends instead of waiting for
    // nothing.
    if (!inProcess_) return fd_ < 0 ? WaitResult::HungUp : WaitReadableNative(timeoutMs, wake);
    // The index WaitAny returns is the position in this list: 0 abort, 1 wake, 2 port; any other
    // value is treated as the time having run out.
    switch (WaitAny({aborted_.WaitHandle(), wake, inProcess_->HostReadable()}, timeoutMs)) {
        case 0:
            return WaitResult::Aborted;
        case 1:
            return WaitResult::Woken;
        case 2:
            // Bytes that came before the hang-up are still read first.
            return inProcess_->HostBytesWaiting(nullptr) < 0 ? WaitResult::HungUp
                                                             : WaitResult::Readable;
        default:
            return WaitResult::Timeout;
    }
}

}  // namespace kestrix::platform
