#include "PtyLink.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/platform/PortDiagnosis.h"

namespace kestrix::sim {

namespace fs = std::filesystem;

namespace {

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How long the input must stay quiet before a device that asked for it is told.
// Long enough that one write of the host never looks like two, even on a loaded machine.
constexpr int kIdleMs = 10;

// A host's lock is dropped just after its close is announced: how often, and how long apart,
// a lock still seen is looked at again before it counts as another process's. Few: a host that
// holds the port (root may open it twice) costs a look through /proc each time.
constexpr int kLockLooks = 3;
constexpr int kLockLookMs = 10;

}  // namespace

PtyLink::PtyLink(std::shared_ptr<SimDevice> device, Options options)
    : device_(std::move(device)), options_(std::move(options)) {}

PtyLink::~PtyLink() {
    Stop();
}

std::string PtyLink::LinkPath() const {
    const char* group = options_.group == platform::PortMap::Group::Cdc ? "cdc" : "vcp";
    return (fs::path(options_.folder) / group / ComName()).string();
}

std::string PtyLink::DevNode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return node_;
}

int64_t PtyLink::WireUs(size_t bytes) const {
    uint32_t baud = options_.baud;
    if (options_.model == Model::UsbCdc) return 0;
    if (options_.model == Model::Vcp && baud == 0) baud = 115200;
    if (baud == 0) return 0;
    return static_cast<int64_t>(bytes) * 10 * 1000000 / baud;
}

bool PtyLink::ParseModel(const std::string& text, Model& out) {
    if (text == "wire")
        out = Model::Wire;
    else if (text == "usb-cdc")
        out = Model::UsbCdc;
    else if (text == "vcp")
        out = Model::Vcp;
    else
        return false;
    return true;
}

int64_t PtyLink::FrameStartUs(int64_t us) const {
    const int64_t since = us - originUs_;
    return originUs_ + (since <= 0 ? 0 : (since + 999) / 1000 * 1000);
}

std::vector<int64_t> PtyLink::Turnarounds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return turnarounds_;
}

bool PtyLink::OpenTerminal(std::string* error) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (error) *error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        if (master >= 0) close(master);
        return false;
    }
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) {
        if (error) *error = "ptsname failed";
        close(master);
        return false;
    }
    termios tio{};
    tcgetattr(master, &tio);
    cfmakeraw(&tio);
    tcsetattr(master, TCSANOW, &tio);
    int keep = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (keep < 0) {
        if (error) *error = std::string("cannot open ") + name + ": " + std::strerror(errno);
        close(master);
        return false;
    }
    tcgetattr(keep, &tio);
    cfmakeraw(&tio);
    tcsetattr(keep, TCSANOW, &tio);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    // Every close of the terminal's node is heard of, a host killed outright included (the
    // watch of a terminal that is gone ends by itself).
    if (closes_ >= 0) inotify_add_watch(closes_, name, IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
    std::lock_guard<std::mutex> lock(mutex_);
    master_ = master;
    slaveKeep_ = keep;
    node_ = name;
    return true;
}

void PtyLink::WatchCloses() {
    alignas(inotify_event) char events[4096];
    for (;;) {
        pollfd p[2] = {{stop_.fd(), POLLIN, 0}, {closes_, POLLIN, 0}};
        const int r = poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p[0].revents & POLLIN)) return;
        while (read(closes_, events, sizeof events) > 0) {
        }
        ReleaseAbandonedPort();
    }
}

void PtyLink::ReleaseAbandonedPort() {
    // A host sets the terminal's exclusive flag while it holds the port and clears it when it
    // lets go. One that was killed cannot; as the terminal stays open here, the flag would
    // outlive it and every later host that is not root would be refused the port.
    for (int look = 0; look < kLockLooks; ++look) {
        std::string node;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            int exclusive = 0;
            if (slaveKeep_ < 0 || ioctl(slaveKeep_, TIOCGEXCL, &exclusive) != 0 || !exclusive)
                return;
            node = node_;
        }
        const bool held = !platform::FindPortHolders(node).empty();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (node != node_) return;  // a new terminal since: its flag is its own host's
            if (!held) {
                ioctl(slaveKeep_, TIOCNXCL);
                return;
            }
        }
        if (stop_.Wait(kLockLookMs)) return;
    }
}

void PtyLink::CloseTerminal() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (slaveKeep_ >= 0) close(slaveKeep_);
    if (master_ >= 0) close(master_);
    slaveKeep_ = master_ = -1;
}

bool PtyLink::Plug(std::string* error) {
    std::string link = LinkPath();
    std::string tmp = link + ".new";
    std::error_code ec;
    fs::create_directories(fs::path(link).parent_path(), ec);
    fs::remove(tmp, ec);
    if (symlink(DevNode().c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), link.c_str()) != 0) {
        if (error) *error = "cannot plug in " + link + ": " + std::strerror(errno);
        fs::remove(tmp, ec);
        return false;
    }
    plugged_ = true;
    return true;
}

void PtyLink::RemoveLink() {
    std::error_code ec;
    // Only our own link: another simulator may have taken the name since.
    fs::path target = fs::read_symlink(LinkPath(), ec);
    if (!ec && target.string() == DevNode()) fs::remove(LinkPath(), ec);
    plugged_ = false;
}

bool PtyLink::Start(std::string* error) {
    if (thread_.joinable()) return true;
    closes_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (!OpenTerminal(error) || !Plug(error)) {
        Stop();
        return false;
    }
    stop_.Reset();
    originUs_ = nextInFrameUs_ = nextOutFrameUs_ = NowUs();
    thread_ = std::thread([this] { Serve(); });
    // Apart from the serving thread, which may be holding a reply back for a while: the next
    // host must find the port free as soon as the last one is gone.
    if (closes_ >= 0) closesThread_ = std::thread([this] { WatchCloses(); });
    return true;
}

void PtyLink::Stop() {
    stop_.Set();
    if (thread_.joinable()) thread_.join();
    if (closesThread_.joinable()) closesThread_.join();
    if (plugged_) RemoveLink();
    CloseTerminal();
    if (closes_ >= 0) close(closes_);
    closes_ = -1;
}

void PtyLink::SleepUntil(int64_t dueUs) {
    // To the microsecond: a wait rounded up to whole milliseconds would slow every write of a
    // paced link by up to a millisecond, far more than a short frame's own wire time allows.
    for (;;) {
        const int64_t left = dueUs - NowUs();
        if (left <= 0) return;
        timespec ts{static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000};
        pollfd p{stop_.fd(), POLLIN, 0};
        int r = ppoll(&p, 1, &ts, nullptr);
        if (r > 0 || (r < 0 && errno != EINTR)) return;
    }
}

void PtyLink::WriteToHost(const uint8_t* data, size_t size) {
    int fd;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fd = master_;
    }
    size_t done = 0;
    while (done < size && fd >= 0 && !stop_.IsSet()) {
        ssize_t n = write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 50);
        } else {
            break;
        }
    }
    bytesOut_ += done;
}

// The next slot for a packet in one direction: the first frame at or after now that has room.
static int64_t NextPacketSlot(int64_t frameStart, int64_t& slotFrame, int& packetsInSlot,
                              int perFrame) {
    if (frameStart < slotFrame) frameStart = slotFrame;
    if (frameStart == slotFrame && packetsInSlot >= perFrame) frameStart += 1000;
    if (frameStart != slotFrame) {
        slotFrame = frameStart;
        packetsInSlot = 0;
    }
    ++packetsInSlot;
    return frameStart;
}

void PtyLink::Send(const uint8_t* data, size_t size) {
    if (size == 0 || !plugged_ || unplugRequested_) return;
    switch (options_.model) {
        case Model::Wire:
            outDueUs_ = std::max(outDueUs_, NowUs()) + WireUs(size);
            SleepUntil(outDueUs_);
            WriteToHost(data, size);
            break;
        case Model::UsbCdc:
            for (size_t at = 0; at < size && !stop_.IsSet(); at += kUsbPacket) {
                const int64_t slot =
                    NextPacketSlot(FrameStartUs(NowUs()), nextOutFrameUs_, outFramePackets_,
                                   std::max(1, options_.packetsPerFrame));
                SleepUntil(slot);
                WriteToHost(data + at, std::min(kUsbPacket, size - at));
            }
            break;
        case Model::Vcp: {
            // The bytes cross the wire into the bridge one by one; full packets go at once, the
            // rest when the latency timer next expires.
            const int64_t start = std::max(outDueUs_, NowUs());
            for (size_t at = 0; at < size && !stop_.IsSet(); at += kVcpPayload) {
                const size_t n = std::min(kVcpPayload, size - at);
                const int64_t inBridge = start + WireUs(at + n);
                int64_t due = inBridge;
                if (n < kVcpPayload) {
                    const int64_t periodUs = std::max(1, options_.latencyMs) * int64_t{1000};
                    const int64_t since = inBridge - originUs_;
                    due = originUs_ + (since + periodUs - 1) / periodUs * periodUs;
                }
                SleepUntil(due);
                WriteToHost(data + at, n);
            }
            outDueUs_ = start + WireUs(size);
            break;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    lastReplyUs_ = NowUs();
}

void PtyLink::Deliver(const uint8_t* data, size_t size) {
    if (options_.model != Model::UsbCdc) {
        inDueUs_ = std::max(inDueUs_, NowUs()) + WireUs(size);
        SleepUntil(inDueUs_);
        if (!stop_.IsSet()) device_->Feed(data, size, *this);
        return;
    }
    for (size_t at = 0; at < size && !stop_.IsSet(); at += kUsbPacket) {
        const int64_t slot = NextPacketSlot(FrameStartUs(NowUs()), nextInFrameUs_, inFramePackets_,
                                            std::max(1, options_.packetsPerFrame));
        SleepUntil(slot);
        if (!stop_.IsSet()) device_->Feed(data + at, std::min(kUsbPacket, size - at), *this);
    }
}

void PtyLink::DrainToHost() {
    // A hang-up discards what the host has not read yet; a real cable is pulled after the last
    // reply reached the host, so give the host a moment (bounded) to take it. The terminal
    // hands written bytes to the reading side a little later, hence the first pause.
    if (stop_.Wait(50)) return;
    for (int i = 0; i < 200; ++i) {
        int waiting = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (slaveKeep_ < 0 || ioctl(slaveKeep_, FIONREAD, &waiting) != 0) return;
        }
        if (waiting == 0 || stop_.Wait(5)) return;
    }
}

std::vector<uint8_t> PtyLink::Recorded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_;
}

PtyLink::HostFrames PtyLink::FramesFromHost() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hostFrames_;
}

void PtyLink::CountHeads(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(headCarry_, headCarry_ + headCarried_);
    bytes.insert(bytes.end(), data, data + size);
    for (size_t i = 0; i + 2 < bytes.size(); ++i) {
        if (bytes[i] != 0xAA || bytes[i + 1] != 0x55) continue;
        if (bytes[i + 2] == 0x00)
            ++hostFrames_.newGen;
        else if ((bytes[i + 2] & 0xF0) == 0xC0)
            ++hostFrames_.firstGen;
    }
    headCarried_ = std::min<size_t>(2, bytes.size());
    std::copy(bytes.end() - static_cast<long>(headCarried_), bytes.end(), headCarry_);
}

void PtyLink::Unplug() {
    unplugRequested_ = true;
}

void PtyLink::Reenumerate(int downMs) {
    unplugRequested_ = true;
    reenumerateMs_ = downMs;
}

void PtyLink::Serve() {
    std::vector<uint8_t> buffer(4096);
    bool pendingIdle = false;
    for (;;) {
        if (unplugRequested_) {
            DrainToHost();
            RemoveLink();
            CloseTerminal();
            unplugRequested_ = false;
            if (reenumerateMs_ < 0) break;
            int downMs = reenumerateMs_;
            reenumerateMs_ = -1;
            if (stop_.Wait(downMs)) break;
            device_->Reset();
            std::string error;
            if (!OpenTerminal(&error) || !Plug(&error)) break;
            inDueUs_ = outDueUs_ = 0;
            pendingIdle = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                lastReplyUs_ = -1;
            }
        }
        int fd;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fd = master_;
        }
        pollfd p[2] = {{stop_.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
        int r = poll(p, 2, pendingIdle ? kIdleMs : -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p[0].revents & POLLIN)) break;
        if (r == 0) {
            pendingIdle = false;
            device_->OnIdle(*this);
            continue;
        }
        if (p[1].revents & POLLIN) {
            ssize_t n = read(fd, buffer.data(), buffer.size());
            if (n <= 0) continue;
            bytesIn_ += static_cast<uint64_t>(n);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (lastReplyUs_ >= 0) turnarounds_.push_back(NowUs() - lastReplyUs_);
                lastReplyUs_ = -1;
                if (options_.recordInput)
                    recorded_.insert(recorded_.end(), buffer.begin(), buffer.begin() + n);
                CountHeads(buffer.data(), static_cast<size_t>(n));
            }
            Deliver(buffer.data(), static_cast<size_t>(n));
            if (stop_.IsSet()) break;
            pendingIdle = device_->WantsIdle();
        } else if (p[1].revents & (POLLHUP | POLLERR)) {
            // Cannot happen while we hold the slave side; do not spin if it does.
            if (stop_.Wait(10)) break;
        }
    }
}

}  // namespace kestrix::sim
