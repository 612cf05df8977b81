/*
 * Gathers the signs that serial ports may have come or gone into one epoll descriptor: the
 * in-process ports' signal, inotify on the port-map folder and its "cdc" and "vcp" sub-folders,
 * and, when built with libudev, tty events. Drain empties every source and reports whether any
 * fired. When neither inotify nor udev could be set up, the epoll descriptor is closed and left at
 * -1.
 */
#include "core/platform/DeviceWatcher.h"

#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>

#include "core/platform/Event.h"
#include "core/platform/InProcessPort.h"

#ifdef KESTRIX_HAVE_UDEV
#include <libudev.h>
#endif

namespace kestrix::platform {

// Holds the libudev context and monitor and releases them on destruction; fd stays -1 unless the
// monitor was filtered to tty and receiving.
struct DeviceWatcher::Udev {
#ifdef KESTRIX_HAVE_UDEV
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    ~Udev() {
        if (monitor) udev_monitor_unref(monitor);
        if (context) udev_unref(context);
    }
#endif
    int fd = -1;
};

DeviceWatcher::DeviceWatcher(const std::string& portMapFolder) : folder_(portMapFolder) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    // Without an epoll descriptor nothing else is created.
    if (epoll_ < 0) return;
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inProcess_ = InProcessPorts::Watch(portMapFolder);
    {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = inProcess_->fd();
        epoll_ctl(epoll_, EPOLL_CTL_ADD, inProcess_->fd(), &ev);
    }
    if (inotify_ >= 0) {
        WatchFolder();
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = inotify_;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, inotify_, &ev);
    }
#ifdef KESTRIX_HAVE_UDEV
    udev_ = std::make_unique<Udev>();
    udev_->context = udev_new();
    if (udev_->context) udev_->monitor = udev_monitor_new_from_netlink(udev_->context, "udev");
    if (udev_->monitor &&
        udev_monitor_filter_add_match_subsystem_devtype(udev_->monitor, "tty", nullptr) == 0 &&
        udev_monitor_enable_receiving(udev_->monitor) == 0) {
        udev_->fd = udev_monitor_get_fd(udev_->monitor);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = udev_->fd;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, udev_->fd, &ev);
    }
#endif
    // Without a watch on real ports the caller polls, which finds in-process ports as well.
    if (inotify_ < 0 && (!udev_ || udev_->fd < 0)) {
        close(epoll_);
        epoll_ = -1;
    }
}

DeviceWatcher::~DeviceWatcher() {
    udev_.reset();
    if (inotify_ >= 0) close(inotify_);
    if (epoll_ >= 0) close(epoll_);
}

void DeviceWatcher::WatchFolder() {
    const uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM;
    // Failed watches are ignored, so a sub-folder that is missing now is only watched once Drain
    // calls this again after a change. Re-adding an existing path updates its watch rather than
    // adding a second one.
    inotify_add_watch(inotify_, folder_.c_str(), mask | IN_ONLYDIR);
    for (const char* sub : {"cdc", "vcp"})
        inotify_add_watch(inotify_, (std::filesystem::path(folder_) / sub).c_str(),
                          mask | IN_ONLYDIR);
}

bool DeviceWatcher::Drain() {
    bool changed = false;
    // Resetting the in-process signal keeps the next wait from waking on the same change again.
    if (inProcess_ && inProcess_->IsSet()) {
        inProcess_->Reset();
        changed = true;
    }
    if (inotify_ >= 0) {
        alignas(inotify_event) char buffer[4096];
        // Events are only counted, never parsed. The descriptor is non-blocking, so read returns
        // -1 once the queue is empty and the loop ends.
        for (;;) {
            ssize_t n = read(inotify_, buffer, sizeof buffer);
            if (n <= 0) break;
            changed = true;
        }
        // A sub-folder created after we started is watched from now on.
        if (changed) WatchFolder();
    }
#ifdef KESTRIX_HAVE_UDEV
    if (udev_ && udev_->monitor) {
        while (udev_device* dev = udev_monitor_receive_device(udev_->monitor)) {
            changed = true;
            udev_device_unref(dev);
        }
    }
#endif
    return changed;
}

}  // namespace kestrix::platform
