// UUCP lock files lie in a folder every user may write to: whatever stands there under a port's
// lock name is read only when it is a regular file of its own, and nothing planted there stops
// or ends the diagnosis; a /proc/locks pid past a process number's range names nobody.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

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

TEST(LockFiles, OnlyARegularFileOfItsOwnNamesTheHolder) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& lockFile, const fs::path& root)> plant;
        bool holderNamed;
    };
    const std::vector<Case> cases = {
        {"a lock file holding a live pid",
         [](const fs::path& f, const fs::path&) { WriteFile(f, "      4242\n"); }, true},
        {"a /proc/locks entry on the port whose pid is past a process number's range",
         [](const fs::path&, const fs::path& root) {
             struct stat st {};
             ::stat((root / "ttyACM0").c_str(), &st);
             WriteFile(root / "proc/locks",
                       "1: FLOCK  ADVISORY  WRITE 4294967295 " + Hex(major(st.st_dev)) + ":" +
                           Hex(minor(st.st_dev)) + ":" + std::to_string(st.st_ino) + " 0 EOF\n");
         },
         false},
        {"a folder in its place",
         [](const fs::path& f, const fs::path&) { fs::create_directory(f); }, false},
        {"a FIFO in its place",
         [](const fs::path& f, const fs::path&) { ::mkfifo(f.c_str(), 0600); }, false},
        {"a link to a file holding a live pid",
         [](const fs::path& f, const fs::path& root) {
             WriteFile(root / "elsewhere", "4242\n");
             fs::create_symlink(root / "elsewhere", f);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        fs::create_directories(dir / "proc/4242");
        WriteFile(dir / "proc/4242/comm", "minicom\n");
        fs::create_directories(dir / "lock");
        WriteFile(dir / "ttyACM0", "");
        c.plant(dir / "lock/LCK..ttyACM0", dir.path());

        platform::DiagnosisRoots roots;
        roots.proc = (dir / "proc").string();
        roots.lockDirs = {(dir / "lock").string()};
        const auto holders = platform::FindPortHolders((dir / "ttyACM0").string(), roots);
        if (c.holderNamed) {
            ASSERT_EQ(holders.size(), 1u);
            EXPECT_EQ(holders[0].pid, 4242);
            EXPECT_EQ(holders[0].name, "minicom");
        } else {
            EXPECT_TRUE(holders.empty());
        }
    }
}

}  // namespace
}  // namespace kestrix
