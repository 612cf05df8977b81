#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "core/platform/Clock.h"
#include "core/platform/PortDiagnosis.h"
#include "core/platform/SerialTty.h"
#include "core/platform/win32/DcbLineFormat.h"
#include "core/platform/win32/SerialComm.h"
#include "core/platform/win32/Win32Text.h"

namespace kestrix::platform {

namespace {

// The speeds the serial layer offers, as on Linux.
constexpr uint32_t kBauds[] = {1200,   2400,   4800,   9600,   19200,  38400,  57600,
                               115200, 230400, 460800, 500000, 921600, 1000000};
constexpr DWORD kQueueBytes = 4096;
// How long one read waits for a first byte before it ends empty (and is made again): a bound on
// the system's side only, far above any reply's time.
constexpr DWORD kReadWaitMs = 60000;

void Fail(PlatformError* error, int code, std::string context, std::string advice = {}) {
    if (error) *error = PlatformError::FromErrno(code, std::move(context), std::move(advice));
}

void FailOpen(PlatformError* error, int code, const std::string& node) {
    PortDiagnosis d = DiagnosePortOpen(node, code, false);
    PortProblemLog::Record(d);
    Fail(error, code, "open " + node, d.sentence);
}

// "COM7" is opened as "\\.\COM7": the plain name reaches only COM1 to COM9.
std::string SystemName(const std::string& node) {
    if (node.rfind("COM", 0) == 0) return "\\\\.\\" + node;
    return node;
}

std::mutex g_openMutex;
std::multiset<std::string> g_open;

}  // namespace

bool IsPortOpenHere(const std::string& node) {
    std::lock_guard<std::mutex> lock(g_openMutex);
    return g_open.count(node) > 0 || g_open.count(SystemName(node)) > 0;
}

void NotePortOpenHere(const std::string& node, bool open) {
    std::lock_guard<std::mutex> lock(g_openMutex);
    if (open) {
        g_open.insert(SystemName(node));
    } else if (auto it = g_open.find(SystemName(node)); it != g_open.end()) {
        g_open.erase(it);
    }
}

bool ApplyToDcb(const LineFormat& f, DCB& dcb) {
    BYTE parity;
    switch (f.parity) {
        case 'N':
        case 'n':
            parity = NOPARITY;
            break;
        case 'O':
        case 'o':
            parity = ODDPARITY;
            break;
        case 'E':
        case 'e':
            parity = EVENPARITY;
            break;
        case 'M':
        case 'm':
            parity = MARKPARITY;
            break;
        case 'S':
        case 's':
            parity = SPACEPARITY;
            break;
        default:
            return false;
    }
    if (f.dataBits < 5 || f.dataBits > 8 || (f.stopBits != 1 && f.stopBits != 2) ||
        !SerialTty::IsSupportedBaud(f.baud))
        return false;
    dcb.BaudRate = f.baud;
    dcb.Parity = parity;
    dcb.fParity = parity != NOPARITY;
    dcb.ByteSize = static_cast<BYTE>(f.dataBits);
    dcb.StopBits = f.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    return true;
}

// The line settings Open found.
struct SerialTty::SavedSettings {
    DCB dcb;
    COMMTIMEOUTS timeouts;
};

void SerialTty::SavedSettingsDeleter::operator()(SavedSettings* s) const {
    delete s;
}

// A wait for bytes is a read of one byte, which completes as soon as one arrives: the byte it
// took is kept here, ahead of the queue, until Read hands it out. The read may still
// be pending when WaitReadable returns (out of time, woken, aborted): its record and buffer live
// until Purge or Close has cancelled it, and only the thread that reads the port touches them.
struct SerialTty::Io {
    OVERLAPPED read{};
    OVERLAPPED write{};
    OVERLAPPED wait{};
    bool waitPending = false;
    uint8_t ahead[1];
    size_t aheadStart = 0;
    size_t aheadCount = 0;

    Io() {
        read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        write.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        wait.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~Io() {
        for (HANDLE h : {read.hEvent, write.hEvent, wait.hEvent})
            if (h) CloseHandle(h);
    }
    bool ok() const { return read.hEvent && write.hEvent && wait.hEvent; }

    // Starts the wait's read; Took when it ended at once (its byte ahead), Failed when the
    // system refused it. It asks for one byte: the time-outs say that a longer read ends with
    // the first bytes, but Wine ends one only when all of it has come.
    enum class End { Pending, Took, Failed };
    End StartWait(HANDLE h) {
        ResetEvent(wait.hEvent);
        armedAt = TickCount();
        DWORD n = 0;
        if (ReadFile(h, ahead, sizeof ahead, &n, &wait)) return Took(n);
        if (GetLastError() != ERROR_IO_PENDING) return End::Failed;
        waitPending = true;
        return End::Pending;
    }
    // Collects the wait's read if it has ended: its bytes go ahead of the queue. Failed when the
    // line has gone.
    End TakeFinishedWait(HANDLE h) {
        if (!waitPending) return End::Pending;
        DWORD n = 0;
        if (GetOverlappedResult(h, &wait, &n, FALSE)) {
            waitPending = false;
            return Took(n);
        }
        const DWORD e = GetLastError();
        if (e == ERROR_IO_INCOMPLETE) return End::Pending;
        waitPending = false;
        // Cancelled by a purge of ours, or by another opener's: the queue is looked at again.
        return e == ERROR_OPERATION_ABORTED ? End::Took : End::Failed;
    }
    // Ends a wait's read still pending; what it took is discarded with it.
    void CancelWait(HANDLE h) {
        if (!waitPending) return;
        CancelIoEx(h, &wait);
        DWORD n = 0;
        GetOverlappedResult(h, &wait, &n, TRUE);
        waitPending = false;
    }

  private:
    uint32_t armedAt = 0;
    // A read ends empty only when its own time has run out; one that ends empty long before
    // reads a line that has gone (its far end closed), where a new read would end at once again.
    End Took(DWORD n) {
        aheadStart = 0;
        aheadCount = n;
        return n > 0 || TicksSince(armedAt) >= kReadWaitMs / 2 ? End::Took : End::Failed;
    }
};

void SerialTty::IoDeleter::operator()(Io* io) const {
    delete io;
}

bool SerialTty::IsSupportedBaud(uint32_t baud) {
    for (uint32_t b : kBauds)
        if (b == baud) return true;
    return false;
}

std::string SerialTty::RefusalNative(const std::string&) {
    // Only a serial driver answers GetCommState: Open refuses anything else on what it opened.
    return {};
}

bool SerialTty::OpenNative(const std::string& node, uint32_t baud, PlatformError* error) {
    // No sharing: the system refuses a second opener of the port, in this program or another.
    HANDLE h = CreateFileW(win32::Wide(SystemName(node)).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        FailOpen(error, win32::ErrnoOf(GetLastError()), node);
        return false;
    }
    win32::Handle port(h);
    std::unique_ptr<SavedSettings, SavedSettingsDeleter> saved(new SavedSettings{});
    saved->dcb.DCBlength = sizeof(DCB);
    if (!GetCommState(h, &saved->dcb) || !GetCommTimeouts(h, &saved->timeouts)) {
        Fail(error, EPERM, "open " + node, node + " is not a serial port");
        return false;
    }
    std::unique_ptr<Io, IoDeleter> io(new Io);
    if (!io->ok()) {
        Fail(error, ENOMEM, "open " + node);
        return false;
    }
    DCB dcb = saved->dcb;
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    const LineFormat raw{baud, 'N', 8, 1};
    // A read returns at once with what the queue holds; on an empty queue it waits for the first
    // byte and returns with it (or with nothing after kReadWaitMs). Read asks only for bytes the
    // queue holds; WaitReadable's read is the one that waits.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = kReadWaitMs;
    if (!ApplyToDcb(raw, dcb) || !SetCommState(h, &dcb)) {
        Fail(error, IsSupportedBaud(baud) ? win32::ErrnoOf(GetLastError()) : EINVAL,
             "set " + std::to_string(baud) + " baud 8N1 on " + node);
        return false;
    }
    SetupComm(h, kQueueBytes, kQueueBytes);
    // Without these time-outs a read could wait for bytes that never come.
    if (!SetCommTimeouts(h, &timeouts)) {
        Fail(error, win32::ErrnoOf(GetLastError()), "time-outs on " + node);
        return false;
    }
    // Bytes left on the line by an interrupted run would put the next exchange out of step.
    PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    fd_ = reinterpret_cast<intptr_t>(port.Release());
    io_ = std::move(io);
    node_ = node;
    saved_ = std::move(saved);
    NotePortOpenHere(node, true);
    PortProblemLog::Clear(node);
    return true;
}

// The port's arrival event is armed by WaitReadable only: a caller waits on the port there.
Waitable SerialTty::WaitHandleNative() const {
    return Waitable();
}

void SerialTty::CloseNative() {
    if (fd_ < 0) return;
    HANDLE h = reinterpret_cast<HANDLE>(fd_);
    // A wait's read still pending writes into io_ until it ends: end it first.
    if (io_) io_->CancelWait(h);
    // The line is left as we found it: whatever opens it next expects its own settings.
    if (saved_) {
        SetCommState(h, &saved_->dcb);
        SetCommTimeouts(h, &saved_->timeouts);
    }
    saved_.reset();
    CloseHandle(h);
    NotePortOpenHere(node_, false);
    io_.reset();
    fd_ = -1;
}

bool SerialTty::SetBaudNative(uint32_t baud, PlatformError* error) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    HANDLE h = reinterpret_cast<HANDLE>(fd_);
    if (!IsSupportedBaud(baud) || !GetCommState(h, &dcb) ||
        (dcb.BaudRate = baud, !SetCommState(h, &dcb))) {
        Fail(error, !IsSupportedBaud(baud) ? EINVAL : EIO, "set baud rate on " + node_);
        return false;
    }
    return true;
}

int SerialTty::BytesWaitingNative(PlatformError* error) {
    HANDLE h = reinterpret_cast<HANDLE>(fd_);
    if (io_->TakeFinishedWait(h) == Io::End::Failed) {
        Fail(error, EIO, "device " + node_ + " has gone");
        return -1;
    }
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(h, &errors, &status)) {
        Fail(error, EIO, "device " + node_ + " has gone");
        return -1;
    }
    // Bytes that arrive while the wait's read is pending are that read's: it ends with them.
    return static_cast<int>(io_->aheadCount + (io_->waitPending ? 0 : status.cbInQue));
}

int SerialTty::ReadNative(uint8_t* buffer, size_t max, PlatformError* error) {
    if (max == 0) return 0;
    HANDLE h = reinterpret_cast<HANDLE>(fd_);
    const int waiting = BytesWaitingNative(error);
    if (waiting < 0) return -1;
    // What the wait's read took comes first.
    size_t got = std::min(max, io_->aheadCount);
    std::memcpy(buffer, io_->ahead + io_->aheadStart, got);
    io_->aheadStart += got;
    io_->aheadCount -= got;
    if (io_->aheadCount == 0) io_->aheadStart = 0;
    // Then only what the queue holds, so that the read never waits (none while the wait's read
    // is pending: it takes the next bytes itself).
    const size_t queued = static_cast<size_t>(waiting) - (io_->aheadCount + got);
    const size_t want = std::min(max - got, queued);
    if (want == 0) return static_cast<int>(got);
    ResetEvent(io_->read.hEvent);
    DWORD n = 0;
    if (!ReadFile(h, buffer + got, static_cast<DWORD>(want), &n, &io_->read) &&
        (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(h, &io_->read, &n, TRUE))) {
        Fail(error, EIO, "device " + node_ + " has gone");
        return -1;
    }
    return static_cast<int>(got + n);
}

int SerialTty::WriteNative(const uint8_t* data, size_t size, int timeoutMs, PlatformError* error) {
    HANDLE h = reinterpret_cast<HANDLE>(fd_);
    ResetEvent(io_->write.hEvent);
    DWORD done = 0;
    if (WriteFile(h, data, static_cast<DWORD>(size), &done, &io_->write))
        return static_cast<int>(done);
    if (GetLastError() != ERROR_IO_PENDING) {
        Fail(error, EIO, "write " + node_);
        return -1;
    }
    HANDLE waits[2] = {io_->write.hEvent, reinterpret_cast<HANDLE>(0)};
    DWORD count = 1;
    // Abort ends the wait for room as it ends a wait for bytes.
    if (const Waitable abort = aborted_.WaitHandle(); abort.native_ != -1) {
        waits[1] = reinterpret_cast<HANDLE>(abort.native_);
        count = 2;
    }
    const DWORD r = WaitForMultipleObjects(
        count, waits, FALSE, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    // Out of time or aborted: what went out so far is the result, as a short write.
    if (r != WAIT_OBJECT_0) CancelIoEx(h, &io_->write);
    if (!GetOverlappedResult(h, &io_->write, &done, TRUE) && r == WAIT_OBJECT_0) {
        Fail(error, EIO, "device " + node_ + " has gone");
        return -1;
    }
    return static_cast<int>(done);
}

bool SerialTty::PurgeNative(bool receive, bool transmit) {
    HANDLE h = reinterpret_cast<HANDLE>(fd_);
    if (receive) {
        // The wait's read and what it took belong to the receive queue.
        io_->CancelWait(h);
        io_->aheadStart = io_->aheadCount = 0;
    }
    const DWORD flags = (receive ? PURGE_RXCLEAR | PURGE_RXABORT : 0) |
                        (transmit ? PURGE_TXCLEAR | PURGE_TXABORT : 0);
    return flags == 0 || PurgeComm(h, flags);
}

SerialTty::WaitResult SerialTty::WaitReadableNative(int timeoutMs, Waitable wake) {
    HANDLE h = reinterpret_cast<HANDLE>(fd_);
    const uint32_t start = TickCount();
    for (;;) {
        const int waiting = BytesWaitingNative(nullptr);
        if (waiting < 0) return WaitResult::HungUp;
        if (waiting > 0) return WaitResult::Readable;
        if (aborted_.IsSet()) return WaitResult::Aborted;
        // The wait is a read into the space ahead of the queue: it ends with the first bytes.
        if (!io_->waitPending) {
            const Io::End started = io_->StartWait(h);
            if (started == Io::End::Failed) return WaitResult::HungUp;
            if (started == Io::End::Took) continue;  // bytes came already: look again
        }
        const int remaining = RemainingMs(timeoutMs, start);
        const int r = WaitAny(
            {aborted_.WaitHandle(), wake, Waitable(reinterpret_cast<intptr_t>(io_->wait.hEvent))},
            remaining);
        switch (r) {
            case 0:
                return WaitResult::Aborted;
            case 1:
                return WaitResult::Woken;
            case 2:
                continue;  // the read has ended: the queue is looked at again
            default:
                return WaitResult::Timeout;
        }
    }
}

bool SerialTty::SetLineFormatNative(const LineFormat& format, PlatformError* error) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    HANDLE h = reinterpret_cast<HANDLE>(fd_);
    if (!GetCommState(h, &dcb)) {
        Fail(error, EIO, "read line format of " + node_);
        return false;
    }
    if (!ApplyToDcb(format, dcb)) {
        Fail(error, EINVAL, "set line format on " + node_);
        return false;
    }
    if (!SetCommState(h, &dcb)) {
        Fail(error, win32::ErrnoOf(GetLastError()), "set line format on " + node_);
        return false;
    }
    return true;
}

bool SerialTty::GetLineFormatNative(LineFormat& format, PlatformError* error) const {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(reinterpret_cast<HANDLE>(fd_), &dcb)) {
        Fail(error, EIO, "read line format of " + node_);
        return false;
    }
    static const char kParity[] = {'N', 'O', 'E', 'M', 'S'};
    format.baud = dcb.BaudRate;
    format.parity = dcb.Parity < sizeof kParity ? kParity[dcb.Parity] : 'N';
    format.dataBits = dcb.ByteSize;
    format.stopBits = dcb.StopBits == TWOSTOPBITS ? 2 : 1;
    return true;
}

}  // namespace kestrix::platform
