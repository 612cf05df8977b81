// UUCP lock files lie in a folder every user may write to: whatever stands there under a port's
// lock name is read only when it is a regular file of its own, nothing planted there stops or
// ends the diagnosis, and a lock file naming another user's process is told, never believed; a
// /proc/locks pid that is no process's (past a process number's range, 0, or the -1 of an open
// file description's lock) names nobody.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "TempDir.h"
#include "core/platform/PortDiagnosis.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

std::string Hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02x", value);
    return text;
}

// A /proc/locks line of `pid` on the file `node`.
void LockListed(const fs::path& root, const std::string& kind, const std::string& pid) {
    struct stat st {};
    ::stat((root / "ttyACM0").c_str(), &st);
    WriteFile(root / "proc/locks", "1: " + kind + "  ADVISORY  WRITE " + pid + " " +
                                       Hex(major(st.st_dev)) + ":" + Hex(minor(st.st_dev)) + ":" +
                                       std::to_string(st.st_ino) + " 0 EOF\n");
}

// Root may give a file to any uid: enough to stand for another user.
constexpr uid_t kOtherUser = 4243;

// The owner the lock file of the row below gets: another user than pid 1's (root's), which the
// test makes as root by giving the file away and as an ordinary user by being one.
uid_t LockOwnerOtherThanPid1s() {
    return ::geteuid() == 0 ? kOtherUser : ::geteuid();
}

TEST(LockFiles, OnlyARegularFileOfItsOwnNamesTheHolder) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& lockFile, const fs::path& root)> plant;
        bool holderNamed;
        std::string disbelieved;  // what is told instead of a holder (empty: nothing)
    };
    const std::vector<Case> cases = {
        {"a lock file holding a live pid",
         [](const fs::path& f, const fs::path&) { WriteFile(f, "      4242\n"); }, true, ""},
        {"a /proc/locks entry on the port whose pid is past a process number's range",
         [](const fs::path&, const fs::path& root) { LockListed(root, "FLOCK", "4294967295"); },
         false, ""},
        {"a /proc/locks entry of pid 0",
         [](const fs::path&, const fs::path& root) {
             fs::create_directories(root / "proc/0");
             WriteFile(root / "proc/0/comm", "swapper\n");
             LockListed(root, "FLOCK", "0");
         },
         false, ""},
        {"a /proc/locks entry of pid -1, as an open file description's lock shows",
         [](const fs::path&, const fs::path& root) { LockListed(root, "OFDLCK", "-1"); }, false,
         ""},
        {"a folder in its place",
         [](const fs::path& f, const fs::path&) { fs::create_directory(f); }, false, ""},
        {"a FIFO in its place",
         [](const fs::path& f, const fs::path&) { ::mkfifo(f.c_str(), 0600); }, false, ""},
        {"a link to a file holding a live pid",
         [](const fs::path& f, const fs::path& root) {
             WriteFile(root / "elsewhere", "4242\n");
             fs::create_symlink(root / "elsewhere", f);
         },
         false, ""},
        {"a lock file of one user naming another user's live process (root's pid 1)",
         [](const fs::path& f, const fs::path& root) {
             fs::create_directory_symlink("/proc/1", root / "proc/1");
             WriteFile(f, "1\n");
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(f.c_str(), kOtherUser, kOtherUser), 0);
             }
         },
         false,
         "a lock file of user " + std::to_string(LockOwnerOtherThanPid1s()) + " names pid 1"},
    };
    struct stat init {};
    const bool pid1IsAnothers =
        ::stat("/proc/1", &init) == 0 && init.st_uid != LockOwnerOtherThanPid1s();
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.disbelieved.empty() && !pid1IsAnothers) {
            skipped = std::string("\"") + c.what + "\" skipped: pid 1 runs as this user";
            continue;
        }
        test::TempDir dir;
        fs::create_directories(dir / "proc/4242");
        WriteFile(dir / "proc/4242/comm", "minicom\n");
        fs::create_directories(dir / "lock");
        WriteFile(dir / "ttyACM0", "");
        c.plant(dir / "lock/LCK..ttyACM0", dir.path());

        platform::DiagnosisRoots roots;
        roots.proc = (dir / "proc").string();
        roots.lockDirs = {(dir / "lock").string()};
        const std::string node = (dir / "ttyACM0").string();
        const auto holders = platform::FindPortHolders(node, roots);
        if (c.holderNamed) {
            ASSERT_EQ(holders.size(), 1u);
            EXPECT_EQ(holders[0].pid, 4242);
            EXPECT_EQ(holders[0].name, "minicom");
        } else {
            EXPECT_TRUE(holders.empty()) << holders.front().pid;
        }
        const auto told = platform::DisbelievedLockFiles(node, roots);
        if (c.disbelieved.empty())
            EXPECT_TRUE(told.empty()) << told.front();
        else
            EXPECT_EQ(told, std::vector<std::string>{c.disbelieved});
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace kestrix
