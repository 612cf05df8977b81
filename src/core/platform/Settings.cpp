#include "core/platform/Settings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kestrix::platform {

namespace {

constexpr const char* kSystemFolder = "/etc/kestrix/";

std::string Trim(const std::string& text) {
    const char* blanks = " \t\r";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir == '/')
        return pw->pw_dir;
    return {};
}

// The text of `path` when it may be trusted; false with `why` otherwise (`why` stays empty
// when there simply is no such file).
bool ReadTrusted(const std::string& path, std::string& text, std::string& why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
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

// The value of the last `key=` line of `text`; false when there is none.
bool ValueOf(const std::string& text, const std::string& key, std::string& value) {
    bool found = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = Trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos || Trim(line.substr(0, eq)) != key) continue;
        value = Trim(line.substr(eq + 1));
        found = true;
    }
    return found;
}

}  // namespace

std::vector<std::string> SettingsFiles(const std::string& fileName) {
    std::vector<std::string> files;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
        files.push_back(std::string(config) + "/kestrix/" + fileName);
    } else if (std::string home = HomeFolder(); !home.empty()) {
        files.push_back(home + "/.config/kestrix/" + fileName);
    }
    files.push_back(kSystemFolder + fileName);
    return files;
}

SettingsLookup LookUpSetting(const std::string& fileName, const std::string& key,
                             const char* envName) {
    SettingsLookup lookup;
    if (const char* env = envName ? std::getenv(envName) : nullptr; env && *env) {
        lookup.setting = {env, envName};
        return lookup;
    }
    for (const std::string& path : SettingsFiles(fileName)) {
        std::string text, why;
        if (!ReadTrusted(path, text, why)) {
            if (!why.empty()) lookup.passedOver.push_back(why);
            continue;
        }
        std::string value;
        if (ValueOf(text, key, value) && !value.empty()) {
            lookup.setting = {value, path};
            return lookup;
        }
    }
    return lookup;
}

}  // namespace kestrix::platform
