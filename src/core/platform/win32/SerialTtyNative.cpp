#include <windows.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include "core/platform/Clock.h"
#include "core/platform/PortDiagnosis.h"
#include "core/platform/SerialTty.h"
#include "core/platform/win32/SerialComm.h"
#include "core/platform/win32/Win32Text.h"

namespace kestrix::platform {

namespace {

// The speeds the serial layer offers, as on Linux.
constexpr uint32_t kBauds[] = {1200,   2400,   4800,   9600,   19200,  38400,  57600,
                               115200, 230400, 460800, 500000, 921600, 1000000};
constexpr DWORD kQueueBytes = 4096;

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

bool FormatToDcb(const LineFormat& f, DCB& dcb) {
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

// The line settings Open found, and one overlapped record (with its event) per kind of
// operation. The line-event wait may still be pending when WaitReadable returns: its record
// lives until Close has cancelled it.
struct SerialTty::SavedSettings {
    DCB dcb;
    COMMTIMEOUTS timeouts;
};

void SerialTty::SavedSettingsDeleter::operator()(SavedSettings* s) const {
    delete s;
}

struct SerialTty::Io {
    OVERLAPPED read{};
    OVERLAPPED write{};
    OVERLAPPED event{};
    DWORD eventMask = 0;
    bool eventPending = false;

    Io() {
        read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        write.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        event.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~Io() {
        for (HANDLE h : {read.hEvent, write.hEvent, event.hEvent})
            if (h) CloseHandle(h);
    }
    bool ok() const { return read.hEvent && write.hEvent && event.hEvent; }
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
    // A read returns at once with what has arrived; waits are ours (WaitReadable, Write).
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    if (!FormatToDcb(raw, dcb) || !SetCommState(h, &dcb)) {
        Fail(error, IsSupportedBaud(baud) ? win32::ErrnoOf(GetLastError()) : EINVAL,
             "set " + std::to_string(baud) + " baud 8N1 on " + node);
        return false;
    }
    SetupComm(h, kQueueBytes, kQueueBytes);
    SetCommTimeouts(h, &timeouts);
    SetCommMask(h, EV_RXCHAR);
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
    // A line-event wait still pending writes into io_ until it ends: end it first.
    if (io_ && io_->eventPending) {
        SetCommMask(h, 0);
        CancelIoEx(h, &io_->event);
        DWORD n = 0;
        GetOverlappedResult(h, &io_->event, &n, TRUE);
        io_->eventPending = false;
    }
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
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(reinterpret_cast<HANDLE>(fd_), &errors, &status)) {
        Fail(error, EIO, "device " + node_ + " has gone");
        return -1;
    }
    return static_cast<int>(status.cbInQue);
}

int SerialTty::ReadNative(uint8_t* buffer, size_t max, PlatformError* error) {
    if (max == 0) return 0;
    HANDLE h = reinterpret_cast<HANDLE>(fd_);
    ResetEvent(io_->read.hEvent);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(max, kQueueBytes * 16));
    // With the time-outs Open set, the read ends at once with what the queue holds.
    if (!ReadFile(h, buffer, want, &got, &io_->read)) {
        if (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(h, &io_->read, &got, TRUE)) {
            Fail(error, EIO, "device " + node_ + " has gone");
            return -1;
        }
    }
    return static_cast<int>(got);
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
    const DWORD flags = (receive ? PURGE_RXCLEAR | PURGE_RXABORT : 0) |
                        (transmit ? PURGE_TXCLEAR | PURGE_TXABORT : 0);
    return flags == 0 || PurgeComm(reinterpret_cast<HANDLE>(fd_), flags);
}

SerialTty::WaitResult SerialTty::WaitReadableNative(int timeoutMs, Waitable wake) {
    HANDLE h = reinterpret_cast<HANDLE>(fd_);
    const uint32_t start = TickCount();
    for (;;) {
        const int waiting = BytesWaitingNative(nullptr);
        if (waiting < 0) return WaitResult::HungUp;
        if (waiting > 0) return WaitResult::Readable;
        if (aborted_.IsSet()) return WaitResult::Aborted;
        // Arm the line-event wait: its event is set when a byte arrives.
        if (!io_->eventPending) {
            ResetEvent(io_->event.hEvent);
            io_->eventMask = 0;
            if (WaitCommEvent(h, &io_->eventMask, &io_->event)) continue;  // a byte came already
            if (GetLastError() != ERROR_IO_PENDING) return WaitResult::HungUp;
            io_->eventPending = true;
        }
        const int remaining = RemainingMs(timeoutMs, start);
        const int r = WaitAny(
            {aborted_.WaitHandle(), wake, Waitable(reinterpret_cast<intptr_t>(io_->event.hEvent))},
            remaining);
        switch (r) {
            case 0:
                return WaitResult::Aborted;
            case 1:
                return WaitResult::Woken;
            case 2: {
                DWORD n = 0;
                io_->eventPending = false;
                if (!GetOverlappedResult(h, &io_->event, &n, FALSE))
                    return BytesWaitingNative(nullptr) > 0 ? WaitResult::Readable
                                                           : WaitResult::HungUp;
                continue;  // look at the queue again
            }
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
    if (!FormatToDcb(format, dcb)) {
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
