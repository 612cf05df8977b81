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

// A host's lock is dropped just after its close is announced: how often, and how long apart,
// a lock still seen is looked at again before it counts as another process's. Few: a host that
// holds the port (root may open it twice) costs a look through /proc each time.
constexpr int kLockLooks = 3;
constexpr int kLockLookMs = 10;

}  // namespace

PtyLink::PtyLink(std::shared_ptr<SimDevice> device, Options options)
    : SimLink(std::move(device), std::move(options)) {}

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
    if (Serving()) return true;
    closes_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (!OpenTerminal(error) || !Plug(error)) {
        Stop();
        return false;
    }
    StartServing();
    // Apart from the serving thread, which may be holding a reply back for a while: the next
    // host must find the port free as soon as the last one is gone.
    if (closes_ >= 0) closesThread_ = std::thread([this] { WatchCloses(); });
    return true;
}

void PtyLink::Stop() {
    StopServing();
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

size_t PtyLink::WriteToHost(const uint8_t* data, size_t size) {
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
    return done;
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

bool PtyLink::Connect(std::string* error) {
    return OpenTerminal(error) && Plug(error);
}

void PtyLink::Disconnect() {
    DrainToHost();
    RemoveLink();
    CloseTerminal();
}

int PtyLink::ReadFromHost(uint8_t* buffer, size_t max, int timeoutMs) {
    for (;;) {
        int fd;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fd = master_;
        }
        pollfd p[2] = {{stop_.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
        int r = poll(p, 2, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p[0].revents & POLLIN)) return -1;
        if (r == 0) return 0;
        if (p[1].revents & POLLIN) {
            ssize_t n = read(fd, buffer, max);
            if (n > 0) return static_cast<int>(n);
        } else if (p[1].revents & (POLLHUP | POLLERR)) {
            // Cannot happen while we hold the slave side; do not spin if it does.
            if (stop_.Wait(10)) return -1;
        }
    }
}

}  // namespace kestrix::sim
