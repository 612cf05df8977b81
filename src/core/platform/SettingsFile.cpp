/*
 * Lists where settings files are looked for and reads one only after checking it. The checks use
 * fstat on the descriptor already opened, so the file that is examined is the file that is read. A
 * file must be regular, owned by root or the effective user, writable by neither group nor others,
 * and no larger than kMaxSettingsFile. SettingsFiles puts the user's path first and the system
 * file last.
 */
#include "core/platform/SettingsFile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/platform/Settings.h"

namespace kestrix::platform {

namespace {

constexpr const char* kSystemFolder = "/etc/kestrix/";

// HOME counts only when it is absolute; otherwise the password entry of the effective user is
// used, and empty means no user file at all.
std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir == '/')
        return pw->pw_dir;
    return {};
}

}  // namespace

bool ReadTrustedSettingsFile(const std::string& path, std::string& text, std::string& why) {
    // O_NONBLOCK keeps a FIFO or device at the path from holding up the open; fstat then refuses
    // it as not regular.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // A path that is absent, or that runs through something that is not a folder, just means
        // no file: `why` stays empty.
        if (errno != ENOENT && errno != ENOTDIR) why = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok) {
        why = path + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = path + " is not a regular file";
        ok = false;
    } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        why = path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        ok = false;
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = path + " may be written by " + ((st.st_mode & S_IWOTH) ? "any user" : "its group");
        ok = false;
    } else if (st.st_size > static_cast<off_t>(kMaxSettingsFile)) {
        why = path + " is larger than " + std::to_string(kMaxSettingsFile) + " bytes";
        ok = false;
    }
    if (ok) {
        // The buffer is sized by fstat: a file that grows later is read only up to that size, and
        // one that shrinks is cut to the bytes that came.
        text.assign(static_cast<size_t>(st.st_size), '\0');
        size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        text.resize(got);
    }
    ::close(fd);
    return ok;
}

std::vector<std::string> SettingsFiles(const std::string& fileName) {
    std::vector<std::string> files;
    // A relative XDG_CONFIG_HOME is ignored. With HOME=/home/u and "x.conf" the list is
    // /home/u/.config/kestrix/x.conf, then /etc/kestrix/x.conf.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
        files.push_back(std::string(config) + "/kestrix/" + fileName);
    } else if (std::string home = HomeFolder(); !home.empty()) {
        files.push_back(home + "/.config/kestrix/" + fileName);
    }
    files.push_back(kSystemFolder + fileName);
    return files;
}

}  // namespace kestrix::platform
