#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/platform/BaudRates.h"
#include "core/platform/Clock.h"
#include "core/platform/OwnFolder.h"
#include "core/platform/PortDiagnosis.h"
#include "core/platform/SerialTty.h"
#include "core/platform/TermiosLineFormat.h"
#include "core/platform/WaitDetail.h"

namespace kestrix::platform {

namespace {

// /dev/tty (the controlling terminal, whatever it is) and /dev/console.
constexpr unsigned kTtyMajor = 5;
constexpr unsigned kControllingTtyMinor = 0;
constexpr unsigned kConsoleMinor = 1;

speed_t SpeedFor(uint32_t baud) {
    return SpeedForBaud(baud);
}

void Fail(PlatformError* error, int code, std::string context, std::string advice = {}) {
    if (error) *error = PlatformError::FromErrno(code, std::move(context), std::move(advice));
}

// A port that exists but would not open: the advice is the diagnosis's sentence, and the
// front ends learn of it through the problem log even when a scan only saw "no answer".
void FailOpen(PlatformError* error, int code, const std::string& node, bool atLock) {
    PortDiagnosis d = DiagnosePortOpen(node, code, atLock);
    PortProblemLog::Record(d);
    Fail(error, code, (atLock ? "lock " : "open ") + node, d.sentence);
}

// USB-serial bridges hold received bytes until their latency timer runs out (16 ms by default
// on FTDI parts), which stretches every short request/reply of the loaders; low latency asks the
// driver for its shortest. Drivers that do not know it (pseudo-terminals, say) refuse it: fine.
void RequestLowLatency(int fd) {
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY)) return;
    serial.flags |= ASYNC_LOW_LATENCY;
    (void)ioctl(fd, TIOCSSERIAL, &serial);
}

// The kernel keeps the exclusive flag for as long as the line stays open elsewhere (a
// pseudo-terminal's other end, a device held by another opener), which would refuse every
// later open by a user who is not root. The advisory lock, released by close, still keeps our
// own processes apart.
void ReleaseExclusive(int fd) {
    ioctl(fd, TIOCNXCL);
    ::close(fd);
}

// Why the open `fd` is no serial line we may drive; empty when it is one. The controlling
// terminal (/dev/tty, or the user's own pseudo-terminal linked in) would take the probes as
// keystrokes and be left raw; /dev/null and its kind take anything and answer nothing; another
// user's pseudo-terminal would hand her the image.
std::string RefusedLine(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return std::strerror(errno);
    if (!S_ISCHR(st.st_mode)) return "is not a serial port (not a character device)";
    // What the node is comes first, so /dev/null is "not a serial port" to every user, not
    // "another user's" to all but root.
    if (st.st_rdev == makedev(kTtyMajor, kControllingTtyMinor) ||
        st.st_rdev == makedev(kTtyMajor, kConsoleMinor) || tcgetsid(fd) >= 0)
        return "is this program's own terminal, not a serial port";
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return "is not a serial port";
    if (!IsTrustedPortOwner(st.st_uid, st.st_gid)) return "belongs to another user";
    return {};
}

}  // namespace

struct SerialTty::SavedSettings {
    termios tio;
};

void SerialTty::SavedSettingsDeleter::operator()(SavedSettings* s) const {
    delete s;
}

bool SerialTty::IsSupportedBaud(uint32_t baud) {
    return SpeedFor(baud) != B0;
}

std::string SerialTty::RefusalNative(const std::string& node) {
    const int fd = ::open(node.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    std::string why = RefusedLine(fd);
    ::close(fd);
    return why.empty() ? why : node + " " + why;
}

bool SerialTty::OpenNative(const std::string& node, uint32_t baud, PlatformError* error) {
    int fd = ::open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        FailOpen(error, e, node, false);
        return false;
    }
    // Checked on what was opened, not on the name: the probes and the image go only to a
    // serial line, never to the user's own terminal or to another user's.
    if (std::string why = RefusedLine(fd); !why.empty()) {
        ::close(fd);
        Fail(error, EPERM, "open " + node, node + " " + why);
        return false;
    }
    // The advisory lock also keeps out a second opener running as root, whom TIOCEXCL lets in.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        FailOpen(error, e, node, true);
        return false;
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        int e = errno;
        ::close(fd);
        Fail(error, e, "set exclusive mode on " + node);
        return false;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        int e = errno;
        ReleaseExclusive(fd);
        Fail(error, e, "read line settings of " + node);
        return false;
    }
    std::unique_ptr<SavedSettings, SavedSettingsDeleter> saved(new SavedSettings{tio});
    cfmakeraw(&tio);
    tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS | CSIZE);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    speed_t speed = SpeedFor(baud);
    if (speed == B0 || cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 ||
        tcsetattr(fd, TCSANOW, &tio) != 0) {
        int e = speed == B0 ? EINVAL : errno;
        ReleaseExclusive(fd);
        Fail(error, e, "set " + std::to_string(baud) + " baud 8N1 on " + node);
        return false;
    }
    RequestLowLatency(fd);
    // Bytes left on the line by an interrupted run would put the next exchange out of step.
    tcflush(fd, TCIOFLUSH);
    fd_ = fd;
    node_ = node;
    saved_ = std::move(saved);
    PortProblemLog::Clear(node);
    return true;
}

void SerialTty::CloseNative() {
    if (fd_ >= 0) {
        // The line is left as we found it: whatever opens it next expects its own settings.
        if (saved_) tcsetattr(fd_, TCSANOW, &saved_->tio);
        saved_.reset();
        ReleaseExclusive(fd_);
        fd_ = -1;
    }
}

Waitable SerialTty::WaitHandleNative() const {
    return Waitable(fd_);
}

bool SerialTty::SetBaudNative(uint32_t baud, PlatformError* error) {
    termios tio{};
    speed_t speed = SpeedFor(baud);
    if (speed == B0 || tcgetattr(fd_, &tio) != 0 || cfsetispeed(&tio, speed) != 0 ||
        cfsetospeed(&tio, speed) != 0 || tcsetattr(fd_, TCSANOW, &tio) != 0) {
        Fail(error, speed == B0 ? EINVAL : errno, "set baud rate on " + node_);
        return false;
    }
    return true;
}

int SerialTty::BytesWaitingNative(PlatformError* error) {
    int waiting = 0;
    if (ioctl(fd_, FIONREAD, &waiting) != 0) {
        Fail(error, errno, "query " + node_);
        return -1;
    }
    if (waiting > 0) return waiting;
    // Nothing queued: tell an idle line from one whose device has gone.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        Fail(error, EIO, "device " + node_ + " has gone");
        return -1;
    }
    return 0;
}

int SerialTty::ReadNative(uint8_t* buffer, size_t max, PlatformError* error) {
    if (max == 0) return 0;
    for (;;) {
        ssize_t n = ::read(fd_, buffer, max);
        if (n > 0) return static_cast<int>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        // read() returning 0 on a tty in non-canonical mode with VMIN 0 means no data, but a
        // hung-up line also reads 0: ask poll which it is.
        if (n == 0) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
                Fail(error, EIO, "device " + node_ + " has gone");
                return -1;
            }
            return 0;
        }
        Fail(error, errno, "read " + node_);
        return -1;
    }
}

int SerialTty::WriteNative(const uint8_t* data, size_t size, int timeoutMs, PlatformError* error) {
    size_t done = 0;
    uint32_t start = TickCount();
    while (done < size) {
        ssize_t n = ::write(fd_, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            Fail(error, errno, "write " + node_);
            return -1;
        }
        uint32_t elapsed = TicksSince(start);
        if (elapsed >= static_cast<uint32_t>(timeoutMs)) break;
        pollfd p[2] = {{fd_, POLLOUT, 0}, {aborted_.fd(), POLLIN, 0}};
        int r = poll(p, 2, timeoutMs - static_cast<int>(elapsed));
        if (r < 0 && errno != EINTR) break;
        if (p[1].revents & POLLIN) break;
        if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            Fail(error, EIO, "device " + node_ + " has gone");
            return -1;
        }
    }
    return static_cast<int>(done);
}

bool SerialTty::PurgeNative(bool receive, bool transmit) {
    int which = receive && transmit ? TCIOFLUSH : receive ? TCIFLUSH : transmit ? TCOFLUSH : -1;
    return which < 0 || tcflush(fd_, which) == 0;
}

SerialTty::WaitResult SerialTty::WaitReadableNative(int timeoutMs, Waitable wake) {
    pollfd items[3] = {{static_cast<int>(aborted_.WaitHandle().native_), POLLIN, 0},
                       {static_cast<int>(wake.native_), POLLIN, 0},
                       {fd_, POLLIN, 0}};
    bool gone = false;
    switch (PollReady(items, 3, timeoutMs, &gone)) {
        case 0:
            return WaitResult::Aborted;
        case 1:
            return WaitResult::Woken;
        case 2:
            // A hung-up line may still hold bytes that arrived before the hang-up.
            if (!gone) return WaitResult::Readable;
            return BytesWaitingNative(nullptr) < 0 ? WaitResult::HungUp : WaitResult::Readable;
        default:
            return WaitResult::Timeout;
    }
}

bool SerialTty::SetLineFormatNative(const LineFormat& format, PlatformError* error) {
    return ApplyLineFormat(fd_, format, error);
}

bool SerialTty::GetLineFormatNative(LineFormat& format, PlatformError* error) const {
    return ReadLineFormat(fd_, format, error);
}

}  // namespace kestrix::platform
