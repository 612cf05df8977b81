#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Pty.h"
#include "TempDir.h"
#include "core/platform/PortDiagnosis.h"
#include "core/platform/SerialTty.h"

namespace kestrix {
namespace {

using platform::PortDiagnosis;
using platform::PortProblem;
using platform::PortProblemLog;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

using test::Pty;

// diag-helper in a process of its own, optionally as the unprivileged user "nobody" (the binary
// is copied where that user may run it: the build tree may sit in a private home).
class Helper {
  public:
    Helper(const std::string& mode, const std::string& node, bool asNobody) {
        std::string program = KESTRIX_DIAG_HELPER;
        if (asNobody) {
            std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
            program = (dir_ / "diag-helper").string();
            std::filesystem::copy_file(KESTRIX_DIAG_HELPER, program);
            std::filesystem::permissions(program, std::filesystem::perms(0755));
        }
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<char*> argv = {program.data(), const_cast<char*>(mode.c_str()),
                                   const_cast<char*>(node.c_str()), nullptr};
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            dup2(in[0], 0);
            dup2(out[1], 1);
            if (asNobody &&
                (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0))
                _exit(3);
            execv(argv[0], argv.data());
            _exit(4);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Helper() {
        if (stdin_ >= 0) ::close(stdin_);
        if (stdout_ >= 0) ::close(stdout_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

    // One line of its output; a generous bound, so a slow machine never fails the test.
    std::string ReadLine() {
        std::string line;
        char c;
        for (;;) {
            pollfd p{stdout_, POLLIN, 0};
            if (poll(&p, 1, 60000) != 1 || ::read(stdout_, &c, 1) != 1 || c == '\n') return line;
            line += c;
        }
    }

  private:
    test::TempDir dir_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

gid_t DialoutGroup() {
    const group* g = getgrnam("dialout");
    return g ? g->gr_gid : 20;
}

std::string HolderSentence(pid_t pid) {
    return "in use by diag-helper (pid " + std::to_string(pid) +
           "): close that program or its connection to the port, then try again";
}

// The conditions a technician meets, each with the sentence that must reach them. The prober is
// either this process (SerialTty, as the scans open ports) or diag-helper running as "nobody".
struct Case {
    const char* name;
    bool needsRoot;
    int nodeMode;        // -1: leave the pty's own owner and mode
    bool holderRunning;  // another process holds the port as Kestrix would (exclusive + lock)
    bool proberIsNobody;
    PortProblem problem;   // checked when this process probes
    bool namesHolder;      // the sentence is HolderSentence(holder)
    const char* sentence;  // otherwise this exact sentence
};

const Case kCases[] = {
    {"a port the user may not open", true, 0660, false, true, PortProblem::Permission, false,
     "permission denied: add yourself to the dialout group: sudo usermod -aG dialout $USER, then "
     "log in again"},
    {"a port locked by another program", false, -1, true, false, PortProblem::Busy, true, nullptr},
    {"a port in exclusive use, seen by another user", true, 0666, true, true, PortProblem::Busy,
     true, nullptr},
};

TEST(PortDiagnosis, ConditionsGiveTheSentenceToActOn) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0) {
            std::printf("skipped \"%s\": running a prober as another user needs root\n", c.name);
            continue;
        }
        Pty pty;
        ASSERT_FALSE(pty.node().empty());
        if (c.nodeMode >= 0) {
            ASSERT_EQ(chown(pty.node().c_str(), 0, DialoutGroup()), 0);
            ASSERT_EQ(chmod(pty.node().c_str(), static_cast<mode_t>(c.nodeMode)), 0);
        }
        std::optional<Helper> holder;
        if (c.holderRunning) {
            holder.emplace("hold", pty.node(), false);
            ASSERT_EQ(holder->ReadLine(), "held");
        }
        const std::string expected = c.namesHolder ? HolderSentence(holder->pid()) : c.sentence;
        if (c.proberIsNobody) {
            Helper prober("open", pty.node(), true);
            EXPECT_EQ(prober.ReadLine(), expected);
            continue;
        }
        platform::SerialTty tty;
        platform::PlatformError error;
        ASSERT_FALSE(tty.Open(pty.node(), 115200, &error));
        EXPECT_EQ(error.advice, expected);
        auto recorded = PortProblemLog::For(pty.node());
        ASSERT_TRUE(recorded.has_value());
        EXPECT_EQ(recorded->problem, c.problem);
        EXPECT_EQ(recorded->sentence, expected);
    }
}

TEST(PortDiagnosis, OurOwnUseOfAPortIsNoProblemForTheUser) {
    Pty pty;
    platform::SerialTty first, second;
    platform::PlatformError error;
    ASSERT_TRUE(first.Open(pty.node(), 115200, &error)) << error.Message();
    ASSERT_FALSE(second.Open(pty.node(), 115200, &error));
    EXPECT_FALSE(PortProblemLog::For(pty.node()).has_value());
    PortDiagnosis d = platform::DiagnosePortOpen(pty.node(), EWOULDBLOCK, true);
    EXPECT_EQ(d.problem, PortProblem::BusyOurs);
    EXPECT_FALSE(d.NeedsUser());
}

TEST(PortDiagnosis, APortThatWentAndOneThatOpensAgain) {
    platform::SerialTty tty;
    platform::PlatformError error;
    const std::string gone = "/dev/pts/kestrix-no-such-port";
    ASSERT_FALSE(tty.Open(gone, 115200, &error));
    EXPECT_EQ(error.advice, "the port has gone: plug the handheld in again");

    // Once the holder lets go, the port opens and its problem is forgotten.
    Pty pty;
    {
        Helper holder("hold", pty.node(), false);
        ASSERT_EQ(holder.ReadLine(), "held");
        ASSERT_FALSE(tty.Open(pty.node(), 115200, &error));
        ASSERT_TRUE(PortProblemLog::For(pty.node()).has_value());
    }
    ASSERT_TRUE(tty.Open(pty.node(), 115200, &error)) << error.Message();
    EXPECT_FALSE(PortProblemLog::For(pty.node()).has_value());
}

// A simulated handheld keeps both ends of its pseudo-terminal open: it is the device, not a
// program in the way, and only a program that really has the host side open is named.
TEST(PortDiagnosis, TheDeviceEndOfALineIsNotAProgramUsingThePort) {
    Helper device("device-end", "", false);
    const std::string node = device.ReadLine();
    ASSERT_EQ(node.rfind("/dev/pts/", 0), 0u) << node;
    EXPECT_TRUE(platform::FindPortHolders(node).empty());
    Helper reader("hold", node, false);
    ASSERT_EQ(reader.ReadLine(), "held");
    const std::vector<platform::PortHolder> holders = platform::FindPortHolders(node);
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].pid, reader.pid());
}

// The udev rule reaches only USB serial lines: a built-in port or a pseudo-terminal that is not
// open to the group gets the administrator's commands instead of the rule.
TEST(PortDiagnosis, ThePortsTheUdevRuleCannotReachAreNotSentToIt) {
    Pty pty;
    ASSERT_EQ(chmod(pty.node().c_str(), 0600), 0);
    const PortDiagnosis d = platform::DiagnosePortOpen(pty.node(), EACCES, false);
    EXPECT_EQ(d.problem, PortProblem::Permission);
    EXPECT_NE(d.sentence.find("covers only the handhelds' USB ports"), std::string::npos)
        << d.sentence;
    EXPECT_NE(d.sentence.find("sudo chmod 660 " + pty.node()), std::string::npos) << d.sentence;
}

// The lock folder is everyone's, and /proc/locks is read as text: what another user plants
// there is refused at once and never read whole. A fake /proc and lock folder stand in.
TEST(PortDiagnosis, LockFilesAndLockListsOthersPlantedAreRefusedAtOnce) {
    namespace fs = std::filesystem;
    Pty pty;
    struct stat node {};
    ASSERT_EQ(stat(pty.node().c_str(), &node), 0);
    const std::string lockName = "LCK.." + pty.node().substr(pty.node().find_last_of('/') + 1);
    struct Case {
        const char* name;
        std::function<void(const fs::path& locks, const fs::path& proc)> plant;
        std::vector<int> holders;
    };
    const Case cases[] = {
        {"a UUCP lock file of a live program",
         [&](const fs::path& locks, const fs::path&) {
             std::ofstream(locks / lockName) << "      4242\n";
         },
         {4242}},
        {"a FIFO",
         [&](const fs::path& locks, const fs::path&) {
             ASSERT_EQ(mkfifo((locks / lockName).c_str(), 0666), 0);
         },
         {}},
        {"a huge sparse file",
         [&](const fs::path& locks, const fs::path&) {
             { std::ofstream(locks / lockName) << "4242"; }
             fs::resize_file(locks / lockName, 512ull << 20);
         },
         {}},
        {"a link to a file holding a pid",
         [&](const fs::path& locks, const fs::path& proc) {
             { std::ofstream(proc / "pid") << "4242\n"; }
             fs::create_symlink(proc / "pid", locks / lockName);
         },
         {}},
        {"a /proc/locks pid past the largest int",
         [&](const fs::path&, const fs::path& proc) {
             char line[160];
             std::snprintf(line, sizeof line,
                           "1: FLOCK  ADVISORY  WRITE 4294967295 %02x:%02x:%llu 0 EOF\n",
                           major(node.st_dev), minor(node.st_dev),
                           static_cast<unsigned long long>(node.st_ino));
             std::ofstream(proc / "locks") << line;
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path locks = dir / "lock", proc = dir / "proc";
        fs::create_directories(locks);
        fs::create_directories(proc / "4242");
        { std::ofstream(proc / "4242" / "comm") << "minicom\n"; }
        c.plant(locks, proc);
        platform::DiagnosisRoots roots;
        roots.proc = proc.string();
        roots.lockDirs = {locks.string()};
        std::vector<int> found;
        for (const auto& h : platform::FindPortHolders(pty.node(), roots)) found.push_back(h.pid);
        EXPECT_EQ(found, c.holders);
    }
}

TEST(PortProblemLog, ListenersHearOfAProblemOncePerChange) {
    std::vector<std::string> heard;
    int id = PortProblemLog::Subscribe(
        [&heard](const PortDiagnosis& d) { heard.push_back(d.sentence); });
    PortDiagnosis busy{PortProblem::Busy, "/dev/kestrix-test-a", EBUSY,
                       platform::PortHolder{42, "picocom"}, "busy"};
    PortDiagnosis denied{PortProblem::Permission, "/dev/kestrix-test-a", EACCES, std::nullopt,
                         "denied"};
    PortProblemLog::Record(busy);
    PortProblemLog::Record(busy);  // the next scan meets the same problem: not told again
    PortProblemLog::Record(denied);
    PortProblemLog::Clear(busy.node);
    PortProblemLog::Record(denied);  // it came back after the port had opened
    PortProblemLog::Record(
        PortDiagnosis{PortProblem::BusyOurs, "/dev/kestrix-test-b", EBUSY, {}, "ours"});
    PortProblemLog::Unsubscribe(id);
    PortProblemLog::Record(
        PortDiagnosis{PortProblem::Busy, "/dev/kestrix-test-c", EBUSY, {}, "late"});
    EXPECT_EQ(heard, (std::vector<std::string>{"busy", "denied", "denied"}));
    PortProblemLog::Clear("/dev/kestrix-test-a");
    PortProblemLog::Clear("/dev/kestrix-test-c");
}

}  // namespace
}  // namespace kestrix
