#include "core/platform/ProcessInfo.h"

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace kestrix::platform {

namespace {

// Field 22 of /proc/<pid>/stat: the start time in clock ticks after boot. The command name
// (field 2) may hold blanks and parentheses, so the fields are counted after its last ')'.
bool StartOf(int64_t pid, uint64_t* start) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return false;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    // After ')' come field 3 (state) onwards: the start time is the 20th of them.
    for (int i = 3; i <= 22; ++i) {
        if (!(rest >> field)) return false;
    }
    try {
        *start = std::stoull(field);
    } catch (...) {
        return false;
    }
    return true;
}

}  // namespace

std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

std::string UserName() {
    const uid_t uid = geteuid();
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name && *found->pw_name) {
        return found->pw_name;
    }
    return std::to_string(uid);
}

ProcessStamp CurrentProcess() {
    ProcessStamp stamp;
    stamp.pid = getpid();
    StartOf(stamp.pid, &stamp.start);
    return stamp;
}

bool IsProcessRunning(const ProcessStamp& stamp) {
    if (stamp.pid <= 0) return false;
    uint64_t start = 0;
    if (!StartOf(stamp.pid, &start)) return false;
    return start == stamp.start;
}

bool LocalServerIsThisUser(std::intptr_t handle) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(static_cast<int>(handle), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return false;
    return peer.uid == geteuid();
}

}  // namespace kestrix::platform
