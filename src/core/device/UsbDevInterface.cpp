/*
 * Shared machinery of the device object: the cancel token the primitives watch, and timed send and
 * receive primitives that the families build their exchanges on. Each primitive gets its token
 * through Stop, which follows CancelRequested again whenever the creator has swapped it, and a
 * cancel seen between tries makes the primitive return 0. Bytes move through the transport hooks
 * and waits go through WaitForInput. Each -1 result records a LinkFault, which LastFault and the
 * retry observer report later.
 */
#include "core/device/UsbDevInterface.h"

#include <algorithm>

#include "core/device/ReplyFraming.h"
#include "core/device/SearchUsbPort.h"
#include "core/platform/Clock.h"

namespace kestrix {

using platform::TickCount;
using platform::TicksSince;

namespace {
constexpr uint32_t kFrameBufferSize = 2048;
constexpr uint32_t kAckLength = 13;
}  // namespace

// stopFollows_ keeps the token that stop_ was derived from, so Stop can tell when CancelRequested
// has been replaced.
CUsbDevInterface::CUsbDevInterface()
    : stopFollows_(CancelRequested), stop_(CancelRequested.Follow()) {}

CUsbDevInterface::~CUsbDevInterface() {
    // Closes the port directly: from the base destructor, the pure virtual ClosePort cannot reach
    // a family's override.
    Port.Close();
}

// Base versions for families without these commands: opening fails, both name reads return 0,
// identification succeeds without filling the buffer, and the switch to the loader returns 1.
bool CUsbDevInterface::OpenPort(int) {
    return false;
}
int CUsbDevInterface::ReadDevName(std::string&) {
    return 0;
}
int CUsbDevInterface::ReadDevNameWithin(std::string&, uint32_t) {
    return 0;
}
bool CUsbDevInterface::ReadDevIdent(uint8_t*) {
    return true;
}
int CUsbDevInterface::SwitchToLoader() {
    return 1;
}

CancelToken CUsbDevInterface::Stop() const {
    std::lock_guard<std::mutex> lock(stopMutex_);
    // A different token in CancelRequested means a new run, so any break-off or set-aside of the
    // old token is dropped with it.
    if (!stopFollows_.SameAs(CancelRequested)) {
        stopFollows_ = CancelRequested;
        stop_ = CancelRequested.Follow();
    }
    // Returns a copy taken under the lock, so the caller's wait keeps the same token even if
    // another thread replaces stop_.
    return stop_;
}

void CUsbDevInterface::FollowRunCancel() {
    std::lock_guard<std::mutex> lock(stopMutex_);
    stopFollows_ = CancelRequested;
    stop_ = CancelRequested.Follow();
}

void CUsbDevInterface::SetAsideRunCancel() {
    std::lock_guard<std::mutex> lock(stopMutex_);
    stopFollows_ = CancelRequested;
    stop_ = CancelRequested.FollowFromNow();
}

bool CUsbDevInterface::Pause(uint32_t ms) {
    Stop().WaitFor(ms);
    return !Cancelled();
}

bool CUsbDevInterface::WaitForInput(uint32_t ms) {
    using W = platform::SerialTty::WaitResult;
    // Held for the whole wait: a break-off from another thread raises this very token.
    const CancelToken stop = Stop();
    uint32_t start = TickCount();
    W r = Port.WaitReadable(ms, stop.WaitHandle());
    // The flag makes NoteReceiveFailed report PortGone for this attempt; NoteAttempt clears it.
    if (r == W::HungUp) {
        Tap().HungUp();
        hungUp_ = true;
    }
    if (r == W::HungUp || r == W::Aborted) {
        // Nothing can arrive on a port that is gone: sleep out the pause instead of spinning.
        uint32_t elapsed = TicksSince(start);
        // For example, with ms 10 and 3 ms gone, the rest of the pause is 7 ms on the token.
        if (elapsed < ms) stop.WaitFor(ms - elapsed);
    }
    return r == W::Readable;
}

int CUsbDevInterface::SendBytes(const uint8_t* data, uint32_t length) {
    return SendBytesImpl(data, length, false);
}

int CUsbDevInterface::SendBytesImpl(const uint8_t* data, uint32_t length,
                                    bool resumeFromRemainder) {
    EnsureConnected();
    uint32_t start = TickCount();
    if (Cancelled()) return 0;
    uint32_t sent = 0;
    for (;;) {
        if (TicksSince(start) > kSendWindowMs) {
            // A line that takes nothing for two seconds is not there any more.
            NoteFault(LinkFault::PortGone);
            return -1;
        }
        // Without resuming, each try rewrites from byte 0, so only a single write of the whole
        // buffer succeeds. With resuming and length 100, a first write of 60 leaves 40, written
        // from offset 60, and 60 + 40 >= 100 returns 1.
        const uint32_t from = resumeFromRemainder ? sent : 0;
        int n = TransportWrite(data + from, length - from);
        if (n > 0) Tap().Sent(data, length, from, static_cast<uint32_t>(n));
        if (n > 0) {
            if (from + static_cast<uint32_t>(n) >= length) return 1;
            if (resumeFromRemainder) sent += static_cast<uint32_t>(n);
        }
        // Also reached when nothing was written; a cancel during the pause returns 0.
        if (!Pause(kSendRetryPauseMs)) return 0;
    }
}

int CUsbDevInterface::ReceiveAny(uint8_t* buffer, uint32_t maxLength, uint32_t timeoutMs) {
    uint32_t start = TickCount();
    if (Cancelled()) return 0;
    for (;;) {
        uint32_t elapsed = TicksSince(start);
        if (elapsed > timeoutMs) {
            NoteReceiveFailed(false);
            return -1;
        }
        int n = TransportRead(buffer, maxLength);
        if (n > 0) return n;
        // The wait below lasts timeoutMs - elapsed + 1, at least 1 ms. With timeout 100 and 100
        // gone, it waits 1 ms, then the next check exceeds 100 and returns -1.
        if (Cancelled()) return 0;
        // The device is polled without a pause; between polls we sleep on the port instead.
        WaitForInput(timeoutMs - elapsed + 1);
    }
}

int CUsbDevInterface::ReceiveFrame(uint8_t* buffer, uint8_t expectedCommand, uint32_t timeoutMs) {
    EnsureConnected();
    // The caller's buffer must hold kFrameBufferSize bytes.
    NewGenFrameReader reader(buffer, kFrameBufferSize, expectedCommand);
    uint32_t start = TickCount();
    if (Cancelled()) return 0;
    for (;;) {
        if (TicksSince(start) > timeoutMs) {
            // Any byte received turns silence into Garbled.
            NoteReceiveFailed(reader.Received() > 0);
            return -1;
        }
        // A full reader is not read into, so bytes beyond the buffer stay queued.
        if (reader.Room() > 0) {
            int n = TransportRead(reader.Tail(), reader.Room());
            if (n > 0) reader.Commit(static_cast<uint32_t>(n));
        }
        if (reader.state() == NewGenFrameReader::State::Invalid) {
            NoteFault(LinkFault::Garbled);
            return -1;
        }
        if (reader.state() == NewGenFrameReader::State::Complete)
            return static_cast<int>(reader.Length());
        // A frame longer than the buffer can never complete: sleep rather than wait on input
        // that cannot be read.
        if (reader.Overflows()) {
            // False when cancelled, so the receive returns 0.
            if (!Pause(kFramePauseMs)) return 0;
        } else {
            WaitForInput(kFramePauseMs);
        }
        if (Cancelled()) return 0;
    }
}

void CUsbDevInterface::NoteReceiveFailed(bool someBytes) {
    // hungUp_ covers only the current attempt.
    if (hungUp_ || !IsPortOpen())
        NoteFault(LinkFault::PortGone);
    else
        NoteFault(someBytes ? LinkFault::Garbled : LinkFault::Silent);
}

bool CUsbDevInterface::IsAck(const uint8_t* reply, int length, uint8_t* status) {
    static const uint8_t kAck[] = {0xAA, 0x55, 0x00, 0x02, 0x00, 0x80};
    // Only a 13-byte reply is compared with kAck. A longer one counts as an acknowledgement
    // unchecked, and a shorter one fails without setting status.
    if (length == static_cast<int>(kAckLength)) {
        if (std::equal(std::begin(kAck), std::end(kAck), reply)) return true;
        if (status) *status = reply[5];
        return false;
    }
    return length > static_cast<int>(kAckLength);
}

int CUsbDevInterface::ScanPorts(bool cdcOnly) {
    std::vector<int> ports;
    // Scan takes the opposite flag, includeVcp. The found list is replaced on each scan, and is
    // empty when no ports are found.
    CSearchUsbPort::Scan(ports, !cdcOnly);
    foundPorts_.assign(ports.begin(), ports.end());
    return static_cast<int>(foundPorts_.size());
}

}  // namespace kestrix
