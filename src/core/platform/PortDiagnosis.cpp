#include "core/platform/PortDiagnosis.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>

#include "core/platform/FileSystem.h"
#include "core/platform/OpenFailure.h"
#include "core/platform/PortMap.h"

namespace kestrix::platform {

namespace {

// The group Debian gives serial ports; named when the node's own group cannot be read.
constexpr const char* kSerialGroup = "dialout";
constexpr const char* kModemManager = "ModemManager";
// A UUCP lock file holds a pid: ten digits and a newline, or a 4-byte int.
constexpr size_t kMaxLockFileBytes = 32;

std::string ProcessName(const std::string& procRoot, int pid) {
    std::ifstream in(procRoot + "/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

std::vector<int> ProcessIds(const std::string& procRoot) {
    std::vector<int> pids;
    DIR* dir = ::opendir(procRoot.c_str());
    if (!dir) return pids;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && pid > 0 && pid <= INT_MAX)
            pids.push_back(static_cast<int>(pid));
    }
    ::closedir(dir);
    return pids;
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// Holders of a flock or POSIX lock on the node's inode, from /proc/locks:
//   "1: FLOCK  ADVISORY  WRITE 1234 00:05:3 0 EOF" (device numbers in hex, inode in decimal);
// waiters are marked "->" and are not holders.
std::vector<int> LockHolders(const std::string& procRoot, const struct stat& node) {
    std::vector<int> pids;
    std::ifstream in(procRoot + "/locks");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, type, advisory, access, pid, where;
        fields >> id >> type;
        if (type == "->") fields >> type;
        if (!(fields >> advisory >> access >> pid >> where)) continue;
        if (line.find("->") != std::string::npos) continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
        if (major == ::major(node.st_dev) && minor == ::minor(node.st_dev) &&
            inode == node.st_ino) {
            long long p = std::strtoll(pid.c_str(), nullptr, 10);
            if (p > 0 && p <= INT_MAX) pids.push_back(static_cast<int>(p));
        }
    }
    return pids;
}

constexpr std::string_view kPtySlavePrefix = "/dev/pts/";
constexpr size_t kMaxFdInfoBytes = 4096;

// Whether descriptor `fd` of `pid` is the master of pseudo-terminal `index`: its fdinfo says
// "tty-index:\t<n>" (Linux 5.3 and later).
bool IsMasterOf(const std::string& procRoot, int pid, const char* fd, const std::string& index) {
    std::ifstream in(procRoot + "/" + std::to_string(pid) + "/fdinfo/" + fd);
    std::string line;
    size_t read = 0;
    while (read < kMaxFdInfoBytes && std::getline(in, line)) {
        read += line.size() + 1;
        std::istringstream fields(line);
        std::string key, value;
        if (fields >> key >> value && key == "tty-index:") return value == index;
    }
    return false;
}

// Processes with a descriptor on the node, as far as /proc lets us read their descriptors
// (all of them as root, our own otherwise). For a pseudo-terminal, the process that holds its
// master is the device end of the line (a simulated handheld), not a program using the port:
// it is left out even where it keeps the host side open too.
std::vector<int> DescriptorHolders(const std::string& procRoot, const std::string& realNode) {
    std::vector<int> pids;
    const bool pty = realNode.rfind(kPtySlavePrefix, 0) == 0;
    const std::string ptyIndex = pty ? realNode.substr(kPtySlavePrefix.size()) : std::string();
    for (int pid : ProcessIds(procRoot)) {
        const std::string fdDir = procRoot + "/" + std::to_string(pid) + "/fd";
        DIR* dir = ::opendir(fdDir.c_str());
        if (!dir) continue;
        bool holds = false;
        bool deviceEnd = false;
        while (dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            char target[PATH_MAX];
            ssize_t n = ::readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            const std::string_view link(target, static_cast<size_t>(n));
            if (link == realNode) holds = true;
            if (pty && link == "/dev/ptmx" && IsMasterOf(procRoot, pid, e->d_name, ptyIndex))
                deviceEnd = true;
        }
        ::closedir(dir);
        if (holds && !deviceEnd) pids.push_back(pid);
    }
    return pids;
}

// What the UUCP lock files ("LCK..ttyUSB0" holding the pid as text, or as a binary int in old
// tools) that terminal programs leave while they use a port say of it.
struct LockFileFindings {
    std::vector<int> pids;                 // the live processes they name, believed
    std::vector<std::string> disbelieved;  // "a lock file of user N names pid M"
};

// The owner of a live process, as /proc shows it.
std::optional<uid_t> ProcessOwner(const std::string& procRoot, int pid) {
    if (pid <= 0) return std::nullopt;
    struct stat st {};
    if (::stat((procRoot + "/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
}

LockFileFindings ReadLockFiles(const DiagnosisRoots& roots, const std::string& realNode) {
    LockFileFindings found;
    std::string base = realNode.substr(realNode.find_last_of('/') + 1);
    for (const auto& dir : roots.lockDirs) {
        // The lock folder is everyone's: another user may have put a FIFO (which would hold a
        // plain open for good), a link or a huge file under the name. Only a small plain file
        // is read, and only its first bytes.
        const int fd =
            ::open((dir + "/LCK.." + base).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        char bytes[kMaxLockFileBytes + 1] = {};
        ssize_t got = -1;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_size <= static_cast<off_t>(kMaxLockFileBytes))
            got = ::read(fd, bytes, kMaxLockFileBytes);
        ::close(fd);
        if (got <= 0) continue;
        const std::string content(bytes, static_cast<size_t>(got));
        long pid = std::strtol(content.c_str(), nullptr, 10);
        if (pid <= 0 && content.size() == sizeof(int)) {
            int binary = 0;
            std::memcpy(&binary, content.data(), sizeof binary);
            pid = binary;
        }
        if (pid <= 0 || pid > INT_MAX) continue;
        const auto owner = ProcessOwner(roots.proc, static_cast<int>(pid));
        if (!owner) continue;  // stale: its program has ended
        // Anyone may write a lock file there, naming any process: only one whose owner could
        // have started the process it names (root, or that process's own user) is believed.
        if (st.st_uid != 0 && st.st_uid != *owner) {
            found.disbelieved.push_back("a lock file of user " + std::to_string(st.st_uid) +
                                        " names pid " + std::to_string(pid));
            continue;
        }
        found.pids.push_back(static_cast<int>(pid));
    }
    return found;
}

std::vector<int> AllHolders(const std::string& node, const DiagnosisRoots& roots) {
    std::vector<int> pids;
    auto add = [&pids](const std::vector<int>& more) {
        for (int pid : more)
            if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
    };
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0) return pids;
    const std::string realNode = RealPath(node);
    add(LockHolders(roots.proc, st));
    add(DescriptorHolders(roots.proc, realNode));
    add(ReadLockFiles(roots, realNode).pids);
    return pids;
}

bool InGroup(gid_t gid) {
    if (getegid() == gid) return true;
    int n = getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    n = getgroups(n, groups.data());
    return n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

// Reentrant lookups: several scans may diagnose ports at once.
struct GroupEntry {
    std::string name;
    gid_t gid;
    std::vector<std::string> members;
};

// Runs a getXXX_r lookup with a buffer that grows while the entry does not fit.
template <typename Result, typename Call>
std::optional<Result> Reentrant(Call call) {
    std::vector<char> buffer(4096);
    for (;;) {
        std::optional<Result> result;
        const int r = call(buffer, result);
        if (r == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return r == 0 ? result : std::nullopt;
    }
}

// By id, or by name when `name` is given.
std::optional<GroupEntry> LookUpGroup(gid_t gid, const char* name = nullptr) {
    return Reentrant<GroupEntry>(
        [gid, name](std::vector<char>& buffer, std::optional<GroupEntry>& out) {
            group g{};
            group* found = nullptr;
            const int r = name ? getgrnam_r(name, &g, buffer.data(), buffer.size(), &found)
                               : getgrgid_r(gid, &g, buffer.data(), buffer.size(), &found);
            if (r == 0 && found) {
                out = GroupEntry{g.gr_name, g.gr_gid, {}};
                for (char** member = g.gr_mem; member && *member; ++member)
                    out->members.emplace_back(*member);
            }
            return r;
        });
}

std::optional<std::pair<std::string, gid_t>> LookUpUser(uid_t uid) {
    using User = std::pair<std::string, gid_t>;
    return Reentrant<User>([uid](std::vector<char>& buffer, std::optional<User>& out) {
        passwd pw{};
        passwd* found = nullptr;
        const int r = getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found);
        if (r == 0 && found) out = User{pw.pw_name, pw.pw_gid};
        return r;
    });
}

// Whether the user database lists this user in the group: then only this login predates it.
bool ListedInGroup(gid_t gid, const GroupEntry& g) {
    auto user = LookUpUser(geteuid());
    if (!user) return false;
    return user->second == gid ||
           std::find(g.members.begin(), g.members.end(), user->first) != g.members.end();
}

// The kernel's names for USB serial lines, the only ports the udev rule can reach; a built-in
// port (ttyS0) or a pseudo-terminal is set up by whoever made it.
bool IsUsbSerialNode(const std::string& node) {
    const std::string real = RealPath(node);
    const std::string base = real.substr(real.find_last_of('/') + 1);
    return base.rfind("ttyUSB", 0) == 0 || base.rfind("ttyACM", 0) == 0;
}

std::string PermissionSentence(const std::string& node) {
    struct stat st {};
    std::string groupName = kSerialGroup;
    bool groupMayUse = true;
    bool listed = false;
    bool inGroupNow = false;
    if (::stat(node.c_str(), &st) == 0) {
        groupMayUse = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
        if (auto g = LookUpGroup(st.st_gid)) {
            groupName = g->name;
            listed = ListedInGroup(st.st_gid, *g);
        }
        inGroupNow = InGroup(st.st_gid);
    }
    if ((!groupMayUse || inGroupNow) && !IsUsbSerialNode(node))
        return "permission denied: the port is not open to the " + groupName +
               " group, and the Kestrix udev rule covers only the handhelds' USB ports: ask the "
               "administrator to open it to the dialout group (sudo chgrp dialout " +
               node + " && sudo chmod 660 " + node + ")";
    if (!groupMayUse || inGroupNow)
        return "permission denied: the port is not open to the " + groupName +
               " group: install the Kestrix udev rule (it comes with the kestrix package), then "
               "plug the "
               "handheld in again";
    if (listed)
        return "permission denied: you are in the " + groupName +
               " group, but this login started before you were added: log out and in again";
    return "permission denied: add yourself to the " + groupName + " group: sudo usermod -aG " +
           groupName + " $USER, then log in again";
}

std::string ModemManagerAdvice() {
    return "install the Kestrix udev rule so that it leaves the handhelds alone, or stop it (sudo "
           "systemctl "
           "stop ModemManager), then plug the handheld in again";
}

std::string HeldBy(const PortHolder& holder) {
    if (holder.name != kModemManager) return {};
    return "in use by ModemManager (pid " + std::to_string(holder.pid) +
           "), which probes new serial devices: " + ModemManagerAdvice();
}

std::string ModemManagerHint(const std::string& procRoot) {
    if (auto mm = FindProcess(kModemManager, procRoot))
        return "; ModemManager (pid " + std::to_string(mm->pid) +
               ") is running and may be probing it: " + ModemManagerAdvice();
    return {};
}

}  // namespace

Membership GroupMembership(const std::string& name) {
    auto g = LookUpGroup(0, name.c_str());
    if (!g) return Membership::NoSuchGroup;
    if (InGroup(g->gid)) return Membership::Active;
    return ListedInGroup(g->gid, *g) ? Membership::NeedsNewLogin : Membership::None;
}

std::vector<PortHolder> FindPortHolders(const std::string& node, const DiagnosisRoots& roots) {
    std::vector<PortHolder> holders;
    const int self = static_cast<int>(getpid());
    for (int pid : AllHolders(node, roots))
        if (pid != self) holders.push_back(PortHolder{pid, ProcessName(roots.proc, pid)});
    return holders;
}

std::vector<std::string> DisbelievedLockFiles(const std::string& node,
                                              const DiagnosisRoots& roots) {
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0) return {};
    return ReadLockFiles(roots, RealPath(node)).disbelieved;
}

bool MayOpenPort(const std::string& node, int* code) {
    return MayAccess(node, {.read = true, .write = true}, code);
}

bool IsPortHeldElsewhere(const std::string& node, const DiagnosisRoots& roots) {
    return !FindPortHolders(node, roots).empty();
}

std::optional<PortHolder> FindProcess(const std::string& name, const std::string& procRoot) {
    for (int pid : ProcessIds(procRoot))
        if (ProcessName(procRoot, pid) == name) return PortHolder{pid, name};
    return std::nullopt;
}

PortDiagnosis DiagnosePortOpen(const std::string& node, int code, bool atLock,
                               const DiagnosisRoots& roots) {
    OpenFailureProbe probe;
    probe.permission = PermissionSentence;
    probe.holders = [&roots](const std::string& path, bool* self) {
        const int own = static_cast<int>(getpid());
        std::vector<int> pids = AllHolders(path, roots);
        *self = std::find(pids.begin(), pids.end(), own) != pids.end();
        std::vector<PortHolder> holders;
        if (!pids.empty())
            holders.push_back(PortHolder{pids.front(), ProcessName(roots.proc, pids.front())});
        return holders;
    };
    probe.heldBy = HeldBy;
    probe.unknownHolderHint = [&roots] { return ModemManagerHint(roots.proc); };
    return DiagnoseFailedOpen(node, code, atLock, probe);
}

}  // namespace kestrix::platform
