// Another user on the same machine, and what she may plant in shared folders: a port-map folder
// taken first, a link to her own pseudo-terminal, a parent folder renamed under us, a link to
// the user's own terminal. Each is refused, and no byte reaches what she planted.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "Pty.h"
#include "TempDir.h"
#include "core/platform/OwnFolder.h"
#include "core/platform/PortMap.h"
#include "core/platform/SerialTty.h"

namespace kestrix::test {
namespace {

namespace fs = std::filesystem;
using platform::OwnFolder;
using platform::PortMap;

// Root may give a file to any uid: enough to stand for a hostile owner.
constexpr uid_t kOtherUser = 4242;

bool CanActAsOtherUser() {
    return geteuid() == 0;
}

// Bytes waiting at a pty's master: what a port opened on its slave was sent.
bool MasterReceivedAnything(const Pty& pty) {
    pollfd p{pty.master(), POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

std::vector<std::string> ComNames(const PortMap& map) {
    std::vector<std::string> names;
    for (const auto& e : map.List()) names.push_back(e.comName);
    return names;
}

// A shared folder like /tmp (world-writable, sticky) to plant things in.
struct SharedTmp {
    TempDir dir;
    SharedTmp() { chmod(dir.str().c_str(), 01777); }
    std::string Ports() const { return (dir / "kestrix-1000" / "ports").string(); }
};

struct FolderCase {
    const char* name;
    bool needsOtherUser;
    std::function<void(SharedTmp&, const Pty&)> plant;
    const char* refusal;  // what the error says
};

void PlantPortsWithLink(const fs::path& ports, const Pty& pty) {
    fs::create_directories(ports / "cdc");
    fs::create_directories(ports / "vcp");
    fs::create_symlink(pty.node(), ports / "cdc" / "COM3");
}

const FolderCase kFolderCases[] = {
    {"the folder made first by another user, with a link to her own terminal", true,
     [](SharedTmp& t, const Pty& pty) {
         PlantPortsWithLink(t.dir / "kestrix-1000" / "ports", pty);
         for (const auto& p : {t.dir / "kestrix-1000", t.dir / "kestrix-1000" / "ports",
                               t.dir / "kestrix-1000" / "ports" / "cdc"})
             ASSERT_EQ(chown(p.c_str(), kOtherUser, kOtherUser), 0);
     },
     "kestrix-1000 belongs to another user"},
    {"the ports folder a link to a folder of the user's (public_html)", false,
     [](SharedTmp& t, const Pty& pty) {
         PlantPortsWithLink(t.dir / "public_html", pty);
         fs::create_directory(t.dir / "kestrix-1000");
         chmod((t.dir / "kestrix-1000").c_str(), 0700);
         fs::create_directory_symlink(t.dir / "public_html", t.dir / "kestrix-1000" / "ports");
     },
     "is a symbolic link"},
    {"a parent renamed and replaced by a link to another folder", false,
     [](SharedTmp& t, const Pty& pty) {
         PlantPortsWithLink(t.dir / "elsewhere" / "ports", pty);
         fs::create_directory_symlink(t.dir / "elsewhere", t.dir / "kestrix-1000");
     },
     "kestrix-1000 is a symbolic link"},
    {"a parent that others may write", false,
     [](SharedTmp& t, const Pty& pty) {
         PlantPortsWithLink(t.dir / "kestrix-1000" / "ports", pty);
         chmod((t.dir / "kestrix-1000").c_str(), 0777);
     },
     "kestrix-1000 may be changed by other users"},
    {"the folder itself writable by others", false,
     [](SharedTmp& t, const Pty& pty) {
         PlantPortsWithLink(t.dir / "kestrix-1000" / "ports", pty);
         chmod((t.dir / "kestrix-1000").c_str(), 0700);
         chmod((t.dir / "kestrix-1000" / "ports").c_str(), 0733);
     },
     "ports may be changed by other users"},
    {"the folder itself writable by its group", false,
     [](SharedTmp& t, const Pty& pty) {
         PlantPortsWithLink(t.dir / "kestrix-1000" / "ports", pty);
         chmod((t.dir / "kestrix-1000").c_str(), 0700);
         chmod((t.dir / "kestrix-1000" / "ports").c_str(), 0770);
     },
     "ports may be changed by other users"},
};

// The one test of "others may change it" every folder check shares (the port map's, the
// runtime and history folders', the log and capture folders'): the group's write bit counts as
// much as the world's, on the folder itself and, under the private rule, on the way to it.
TEST(OwnFolderRule, WritableByGroupOrWorldIsRefused) {
    struct Case {
        OwnFolder::Rule rule;
        mode_t parentMode;
        mode_t folderMode;
        bool refused;
    };
    using R = OwnFolder::Rule;
    const Case cases[] = {
        {R::Private, 0700, 0700, false}, {R::Private, 0700, 0750, false},
        {R::Private, 0755, 0700, false}, {R::Private, 0700, 0770, true},
        {R::Private, 0700, 0775, true},  {R::Private, 0700, 0720, true},
        {R::Private, 0700, 0702, true},  {R::Private, 0700, 0733, true},
        {R::Private, 0770, 0700, true},  {R::Private, 0730, 0700, true},
        {R::Private, 0703, 0700, true},  {R::Private, 01770, 0700, false},
        {R::Own, 0700, 0700, false},     {R::Own, 0700, 0755, false},
        {R::Own, 0700, 0770, true},      {R::Own, 0700, 0775, true},
        {R::Own, 0700, 0720, true},      {R::Own, 0700, 0702, true},
        {R::Own, 0777, 0700, false},  // the way to a log folder is the user's choice
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << (c.rule == R::Private ? "private" : "own") << " rule, parent 0" << std::oct
                     << c.parentMode << ", folder 0" << c.folderMode);
        TempDir dir;
        const fs::path folder = dir / "parent" / "folder";
        fs::create_directories(folder);
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        ASSERT_EQ(chmod((dir / "parent").c_str(), c.parentMode), 0);
        std::string error;
        const bool opened = OwnFolder::Open(folder.string(), c.rule, false, &error).has_value();
        EXPECT_EQ(opened, !c.refused) << error;
        if (c.refused) {
            EXPECT_NE(error.find("may be changed by other users"), std::string::npos) << error;
        }
        chmod((dir / "parent").c_str(), 0700);
    }
}

TEST(HostileUser, PortMapFolderNotTheUsersOwnIsRefusedAndItsLinksNeverListed) {
    std::string skipped;
    for (const FolderCase& c : kFolderCases) {
        SCOPED_TRACE(c.name);
        if (c.needsOtherUser && !CanActAsOtherUser()) {
            skipped += std::string(skipped.empty() ? "" : ", ") + "\"" + c.name + "\"";
            continue;
        }
        SharedTmp tmp;
        Pty pty;
        c.plant(tmp, pty);
        std::string error;
        EXPECT_FALSE(PortMap::EnsureFolder(tmp.Ports(), &error));
        EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        EXPECT_NE(error.find("KESTRIX_PORT_MAP"), std::string::npos) << error;  // says what to do
        EXPECT_TRUE(ComNames(PortMap("", tmp.Ports())).empty());
        EXPECT_FALSE(MasterReceivedAnything(pty));
    }
    if (!skipped.empty())
        GTEST_SKIP() << skipped << " skipped: giving files to another uid needs root";
}

TEST(HostileUser, FreshPortMapFolderInASharedFolderIsPrivate) {
    SharedTmp tmp;
    std::string error;
    ASSERT_TRUE(PortMap::EnsureFolder(tmp.Ports(), &error)) << error;
    for (const auto& p : {tmp.dir / "kestrix-1000", tmp.dir / "kestrix-1000" / "ports",
                          tmp.dir / "kestrix-1000" / "ports" / "cdc"}) {
        struct stat st {};
        ASSERT_EQ(lstat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
        EXPECT_EQ(st.st_uid, getuid());
    }
    // A second look takes the same folder again.
    EXPECT_TRUE(PortMap::EnsureFolder(tmp.Ports(), &error)) << error;
}

// What a link in the user's own port-map folder may lead to.
TEST(HostileUser, PortMapLinksLeadOnlyToTerminalsOfTheUserOrRoot) {
    TempDir dir;
    const std::string folder = (dir / "ports").string();
    std::string error;
    ASSERT_TRUE(PortMap::EnsureFolder(folder, &error)) << error;
    Pty own, others;
    const fs::path cdc = fs::path(folder) / "cdc";
    { std::ofstream(dir / "image-sink") << ""; }
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(own.node(), cdc / "COM3");
    fs::create_symlink(dir / "image-sink", cdc / "COM4");
    fs::create_symlink(dir / "fifo", cdc / "COM5");
    fs::create_symlink(dir / "missing", cdc / "COM6");
    std::vector<std::string> expected = {"COM3"};
    if (CanActAsOtherUser()) {
        ASSERT_EQ(chown(others.node().c_str(), kOtherUser, 5), 0);
        fs::create_symlink(others.node(), cdc / "COM7");
    } else {
        std::printf("skipped the other user's terminal: giving it to another uid needs root\n");
    }
    EXPECT_EQ(ComNames(PortMap("", folder)), expected);

    if (CanActAsOtherUser()) {
        // Reached by name all the same (a --port path), her terminal is refused at open.
        platform::SerialTty tty;
        platform::PlatformError openError;
        EXPECT_FALSE(tty.Open(others.node(), 115200, &openError));
        EXPECT_NE(openError.advice.find("belongs to another user"), std::string::npos)
            << openError.Message();
        EXPECT_FALSE(MasterReceivedAnything(others));
    }
}

TEST(HostileUser, OnlyASerialLineIsOpenedAsAPort) {
    TempDir dir;
    { std::ofstream(dir / "plain") << "x"; }
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const std::string& node :
         {std::string("/dev/null"), (dir / "plain").string(), (dir / "fifo").string()}) {
        SCOPED_TRACE(node);
        platform::SerialTty tty;
        platform::PlatformError error;
        EXPECT_FALSE(tty.Open(node, 115200, &error));
        EXPECT_NE(error.advice.find("is not a serial port"), std::string::npos) << error.Message();
    }
}

// A port-map link to /dev/tty, or to the user's own terminal: the probes would arrive as
// keystrokes and the terminal be left raw.
TEST(HostileUser, TheProgramsOwnTerminalIsNeverOpenedAsAPort) {
    Pty pty;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A session of its own whose controlling terminal is the pty.
        if (setsid() < 0) _exit(10);
        const int fd = ::open(pty.node().c_str(), O_RDWR);
        if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0) _exit(11);
        int status = 0;
        for (const std::string& node : {pty.node(), std::string("/dev/tty")}) {
            platform::SerialTty tty;
            platform::PlatformError error;
            if (tty.Open(node, 115200, &error))
                status |= 1;
            else if (error.advice.find("own terminal") == std::string::npos)
                status |= 2;
        }
        _exit(status);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: opened, 2: refused for another reason, 10/11: set-up";
    EXPECT_FALSE(MasterReceivedAnything(pty));
}

TEST(HostileUser, ClosingAPortPutsItsLineSettingsBack) {
    Pty pty;
    const int probe = ::open(pty.node().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(probe, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(probe, &before), 0);
    before.c_lflag |= ICANON | ECHO;
    ASSERT_EQ(tcsetattr(probe, TCSANOW, &before), 0);
    {
        platform::SerialTty tty;
        platform::PlatformError error;
        ASSERT_TRUE(tty.Open(pty.node(), 115200, &error)) << error.Message();
        termios raw{};
        ASSERT_EQ(tcgetattr(probe, &raw), 0);
        EXPECT_FALSE(raw.c_lflag & ICANON);  // the port ran raw
    }
    termios after{};
    ASSERT_EQ(tcgetattr(probe, &after), 0);
    EXPECT_TRUE(after.c_lflag & ICANON);
    EXPECT_TRUE(after.c_lflag & ECHO);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    ::close(probe);
}

}  // namespace
}  // namespace kestrix::test
