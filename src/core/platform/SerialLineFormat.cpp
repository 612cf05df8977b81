/*
 * Translates a LineFormat (baud, data bits, parity letter, stop bits) to and from the termios
 * control flags, and applies it to or reads it from an open descriptor. ApplyLineFormat reads the
 * current settings, rewrites only the size, parity and stop-bit fields plus both speeds, and
 * commits the change at once. ReadLineFormat decodes the same fields back. Failures come back as a
 * PlatformError whose text names the format that was requested.
 */
#include <cctype>
#include <cerrno>
#include <string>

#include "core/platform/BaudRates.h"
#include "core/platform/TermiosLineFormat.h"

namespace kestrix::platform {

namespace {

// For example, this gives "9600 baud, parity E, 8 data bits, 1 stop bits".
std::string Describe(const LineFormat& f) {
    return std::to_string(f.baud) + " baud, parity " + std::string(1, f.parity) + ", " +
           std::to_string(f.dataBits) + " data bits, " + std::to_string(f.stopBits) + " stop bits";
}

}  // namespace

// Every value is checked before cflag is touched, so a false return leaves cflag as it was. Parity
// letters are accepted in either case.
bool ApplyToControlFlags(const LineFormat& format, tcflag_t& cflag) {
    tcflag_t size;
    switch (format.dataBits) {
        case 5:
            size = CS5;
            break;
        case 6:
            size = CS6;
            break;
        case 7:
            size = CS7;
            break;
        case 8:
            size = CS8;
            break;
        default:
            return false;
    }
    tcflag_t parity;
    switch (std::toupper(static_cast<unsigned char>(format.parity))) {
        case 'N':
            parity = 0;
            break;
        case 'O':
            parity = PARENB | PARODD;
            break;
        case 'E':
            parity = PARENB;
            break;
        // Stick parity: the bit is always 1 (mark) or always 0 (space).
        case 'M':
            // With CMSPAR set, PARODD picks mark (1) and its absence picks space (0);
            // ReadLineFormat decodes the bits the same way.
            parity = PARENB | CMSPAR | PARODD;
            break;
        case 'S':
            parity = PARENB | CMSPAR;
            break;
        default:
            return false;
    }
    if (format.stopBits != 1 && format.stopBits != 2) return false;
    // Only the fields set here are cleared, so any other control flags keep the values that were
    // read.
    cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    cflag |= size | parity | (format.stopBits == 2 ? CSTOPB : 0);
    return true;
}

bool ApplyLineFormat(int fd, const LineFormat& format, PlatformError* error) {
    auto fail = [&](int code) {
        if (error) *error = PlatformError::FromErrno(code, "set " + Describe(format));
        return false;
    };
    termios tio{};
    // Starting from the port's current settings keeps its input, output and local modes unchanged.
    if (tcgetattr(fd, &tio) != 0) return fail(errno);
    const speed_t speed = SpeedForBaud(format.baud);
    // SpeedForBaud's B0 is taken as an unsupported rate; in termios, B0 would hang up the line
    // instead of setting a speed.
    if (speed == B0 || !ApplyToControlFlags(format, tio.c_cflag)) return fail(EINVAL);
    // TCSANOW applies the change at once, without waiting for queued output to drain.
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 ||
        tcsetattr(fd, TCSANOW, &tio) != 0)
        return fail(errno);
    return true;
}

bool ReadLineFormat(int fd, LineFormat& format, PlatformError* error) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        if (error) *error = PlatformError::FromErrno(errno, "read line settings");
        return false;
    }
    switch (tio.c_cflag & CSIZE) {
        case CS5:
            format.dataBits = 5;
            break;
        case CS6:
            format.dataBits = 6;
            break;
        case CS7:
            format.dataBits = 7;
            break;
        // Any other size value lands here as 8, which includes CS8 itself.
        default:
            format.dataBits = 8;
            break;
    }
    if (!(tio.c_cflag & PARENB))
        format.parity = 'N';
    else if (tio.c_cflag & CMSPAR)
        format.parity = (tio.c_cflag & PARODD) ? 'M' : 'S';
    else
        format.parity = (tio.c_cflag & PARODD) ? 'O' : 'E';
    format.stopBits = (tio.c_cflag & CSTOPB) ? 2 : 1;
    // Only the input speed is read, because ApplyLineFormat sets both speeds to the same value.
    format.baud = BaudForSpeed(cfgetispeed(&tio));
    return true;
}

}  // namespace kestrix::platform
