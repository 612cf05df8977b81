/*
 * Tests the trace log by running it in a temporary working folder, with a clock each test sets
 * through the fixture's `now`. Each test checks one behaviour. The first group covers the record
 * format and which day file a record lands in. Later tests cover the level threshold, getting back
 * after a failure, whole lines under two writers and the single shared instance. On non-Windows
 * builds further tests cover what the log refuses to write through and the modes it leaves on its
 * folder and files. The last tests cover escaping of device bytes, where the log goes when no
 * folder is given, and the path helpers.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "core/shell/ModulePath.h"
#include "core/shell/TraceLog.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Built from local calendar fields through mktime, so the expected dates and stamps hold in
// whatever time zone the test runs.
system_clock::time_point LocalTime(int year, int month, int day, int hour, int minute, int second,
                                   int millis) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // -1 lets mktime work out whether summer time applies. A fixed 0 or 1 could move the result by
    // an hour on some dates.
    t.tm_isdst = -1;
    // time_t holds whole seconds, so the milliseconds are added afterwards: 42 becomes the ".042"
    // in the expected records.
    return system_clock::from_time_t(mktime(&t)) + std::chrono::milliseconds(millis);
}

// Read in binary so the bytes are compared exactly. A file that cannot be opened inserts nothing
// and gives an empty string.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A log in a temporary working folder whose clock the test sets.
struct LogFixture {
    // Members are built in declaration order. `dir` and `now` must come before `log`, whose
    // initialiser reads both.
    test::TempDir dir;
    system_clock::time_point now = LocalTime(2024, 10, 12, 8, 5, 18, 42);
    // The lambda captures `this`, so each later assignment to `f.now` changes the stamp and the
    // day file of the next record.
    CTraceLog log{[this] { return now; }, dir.str(), "kestrix"};

    // The expected day file is `<dir>/log/kestrix_<date>.txt`, where "kestrix" is the name given
    // to the log.
    fs::path Day(const char* date) const {
        return dir / "log" / (std::string("kestrix_") + date + ".txt");
    }
};

// The day file already holds text from an earlier run. The expected content shows that new records
// are appended after it rather than replacing it.
TEST(TraceLog, FirstRecordCreatesFolderAndAppendsToTheDayFile) {
    LogFixture f;
    fs::create_directory(f.dir / "log");
    { std::ofstream(f.Day("2024-10-12")) << "earlier run\n"; }

    f.log.Info("IsDevTypeMatch [%d]", 3);
    // Moving the clock 1 ms makes the second record read .043 where the first read .042. Each
    // record takes its own stamp from the clock.
    f.now += std::chrono::milliseconds(1);
    f.log.Info("CConfigHelper::GetDevTypeInfo Get [%s] Empty!", "rk110");

    EXPECT_EQ(
        ReadAll(f.Day("2024-10-12")),
        "earlier run\n"
        "2024-10-12 08:05:18.042\tTL_INFO:IsDevTypeMatch [3]\n"
        "2024-10-12 08:05:18.043\tTL_INFO:CConfigHelper::GetDevTypeInfo Get [rk110] Empty!\n");
}

TEST(TraceLog, CreatesTheLogFolderOnTheFirstRecord) {
    LogFixture f;
    ASSERT_FALSE(fs::exists(f.dir / "log"));
    f.log.Info("first");
    EXPECT_TRUE(fs::is_directory(f.dir / "log"));
    EXPECT_EQ(ReadAll(f.Day("2024-10-12")), "2024-10-12 08:05:18.042\tTL_INFO:first\n");
}

// The clock decides the file for each record. Two records 8 ms apart, on either side of the new
// year, go to two different day files.
TEST(TraceLog, RecordAfterMidnightGoesToTheNextDaysFile) {
    LogFixture f;
    f.now = LocalTime(2024, 12, 31, 23, 59, 59, 999);
    f.log.Info("old year");
    f.now = LocalTime(2025, 1, 1, 0, 0, 0, 7);
    f.log.Info("new year");

    EXPECT_EQ(ReadAll(f.Day("2024-12-31")), "2024-12-31 23:59:59.999\tTL_INFO:old year\n");
    EXPECT_EQ(ReadAll(f.Day("2025-01-01")), "2025-01-01 00:00:00.007\tTL_INFO:new year\n");
}

// Only "two" is expected, so the second record goes to a newly made file rather than into the
// removed one.
TEST(TraceLog, RemovedDayFileIsCreatedAgain) {
    LogFixture f;
    f.log.Info("one");
    fs::remove(f.Day("2024-10-12"));
    f.log.Info("two");
    EXPECT_EQ(ReadAll(f.Day("2024-10-12")), "2024-10-12 08:05:18.042\tTL_INFO:two\n");
}

TEST(TraceLog, LongMessagesAreWrittenWhole) {
    // The lengths lie on both sides of 1024, and one lies above 65535. The whole message and the
    // trailing '|' must appear at each of them.
    for (size_t length : {1023u, 1024u, 5000u, 70000u}) {
        LogFixture f;
        const std::string message(length, 'x');
        f.log.Info("%s|", message.c_str());
        EXPECT_EQ(ReadAll(f.Day("2024-10-12")),
                  "2024-10-12 08:05:18.042\tTL_INFO:" + message + "|\n")
            << length;
    }
}

TEST(TraceLog, LevelsAndTheThreshold) {
    LogFixture f;
    auto write = [&f](int level, const char* text) {
        // va_list has to come from a variadic call
        auto call = [&f, level](const char* format, ...) {
            va_list args;
            va_start(args, format);
            f.log.Write(level, format, args);
            va_end(args);
        };
        call("%s", text);
    };
    // TL_DEBUG + 1 and -1 are both outside the accepted levels and are dropped. TL_ERROR, TL_INFO
    // and TL_DEBUG are kept, in the order they were written.
    write(TL_DEBUG + 1, "dropped");
    EXPECT_FALSE(fs::exists(f.dir / "log")) << "a dropped level must not create the folder";
    write(-1, "dropped too");
    write(TL_ERROR, "e");
    write(TL_INFO, "i");
    write(TL_DEBUG, "d");
    EXPECT_EQ(ReadAll(f.Day("2024-10-12")),
              "2024-10-12 08:05:18.042\tTL_ERROR:e\n"
              "2024-10-12 08:05:18.042\tTL_INFO:i\n"
              "2024-10-12 08:05:18.042\tTL_DEBUG:d\n");
}

TEST(TraceLog, UnwritableFolderDropsSilentlyAndRecoversLater) {
    LogFixture f;
    // A plain file where the log folder should be: neither the folder nor the file can be made,
    // whoever runs the test.
    { std::ofstream(f.dir / "log") << "in the way"; }
    f.log.Info("lost");
    // OpenTodayFile gives -1 when the day file cannot be opened. The plain file standing in the
    // way must be left untouched.
    EXPECT_EQ(f.log.OpenTodayFile(".txt"), -1);
    EXPECT_EQ(ReadAll(f.dir / "log"), "in the way");

    // Once a real folder is in place, the next record is written. An earlier failure does not stop
    // later records.
    fs::remove(f.dir / "log");
    fs::create_directory(f.dir / "log");
    f.log.Info("kept");
    EXPECT_EQ(ReadAll(f.Day("2024-10-12")), "2024-10-12 08:05:18.042\tTL_INFO:kept\n");
}

TEST(TraceLog, LinesFromTwoThreadsStayWhole) {
    LogFixture f;
    constexpr int kLines = 300;
    // Each line is the tag, four digits and 200 copies of the tag, so every message is 205 bytes
    // long.
    auto writer = [&f](char tag) {
        for (int i = 0; i < kLines; ++i)
            f.log.Info("%c%04d%s", tag, i, std::string(200, tag).c_str());
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();

    std::ifstream in(f.Day("2024-10-12"));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        const size_t at = line.find("TL_INFO:");
        ASSERT_NE(at, std::string::npos) << line;
        // 8 is the length of "TL_INFO:". The message starts right after it.
        const std::string message = line.substr(at + 8);
        ASSERT_EQ(message.size(), 205u) << line;
        // The 200 bytes after the 5-byte prefix must all equal the tag. A line holding bytes from
        // the other thread fails here.
        EXPECT_EQ(message.substr(5), std::string(200, message[0])) << line;
    }
    EXPECT_EQ(count, 2 * kLines);
}

// Both threads must receive the same object, and it must be the one the main thread gets. Its
// threshold is TL_DEBUG.
TEST(TraceLog, GetInstanceFromTwoThreadsGivesOneLog) {
    CTraceLog* seen[2] = {};
    std::thread a([&] { seen[0] = &CTraceLog::GetInstance(); });
    std::thread b([&] { seen[1] = &CTraceLog::GetInstance(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], &CTraceLog::GetInstance());
    EXPECT_EQ(CTraceLog::GetInstance().Threshold(), TL_DEBUG);
}

#ifndef _WIN32  // modes, owners, links and FIFOs: the Linux form of the folder checks
// What another user may plant where the log goes: the records are dropped, none is written
// through her link or into her folder, and the user's file stays as it was.
struct PlantCase {
    const char* name;
    bool needsOtherUser;
    // Prepares the log location inside the fixture's folder before the first record. `victim` is a
    // file in a separate temporary folder.
    std::function<void(LogFixture&, const fs::path& victim)> plant;
};

// The uid that the root-only cases give planted items through chown.
constexpr uid_t kOtherUser = 4242;

const PlantCase kPlantCases[] = {
    {"the day's file linked to the user's ~/.bashrc", false,
     [](LogFixture& f, const fs::path& victim) {
         fs::create_directory(f.dir / "log");
         fs::create_symlink(victim, f.Day("2024-10-12"));
     }},
    {"the log folder linked to another folder", false,
     [](LogFixture& f, const fs::path& victim) {
         fs::create_directory_symlink(victim.parent_path(), f.dir / "log");
     }},
    {"the day's file a FIFO", false,
     [](LogFixture& f, const fs::path&) {
         fs::create_directory(f.dir / "log");
         ASSERT_EQ(mkfifo(f.Day("2024-10-12").c_str(), 0600), 0);
     }},
    {"the day's file a hard link to the user's file", false,
     [](LogFixture& f, const fs::path& victim) {
         fs::create_directory(f.dir / "log");
         fs::create_hard_link(victim, f.Day("2024-10-12"));
     }},
    {"the log folder writable by others", false,
     [](LogFixture& f, const fs::path&) {
         fs::create_directory(f.dir / "log");
         chmod((f.dir / "log").c_str(), 0777);
     }},
    {"the log folder writable by its group", false,
     [](LogFixture& f, const fs::path&) {
         fs::create_directory(f.dir / "log");
         chmod((f.dir / "log").c_str(), 0770);
     }},
    {"the log folder made first by another user", true,
     [](LogFixture& f, const fs::path&) {
         fs::create_directory(f.dir / "log");
         ASSERT_EQ(chown((f.dir / "log").c_str(), kOtherUser, kOtherUser), 0);
     }},
    {"the day's file made first by another user", true,
     [](LogFixture& f, const fs::path&) {
         fs::create_directory(f.dir / "log");
         { std::ofstream(f.Day("2024-10-12")) << ""; }
         ASSERT_EQ(chown(f.Day("2024-10-12").c_str(), kOtherUser, kOtherUser), 0);
     }},
};

// Each case must leave the victim's text unchanged, and OpenTodayFile must still give -1 after the
// record.
TEST(TraceLog, PlantedLinksAndFoldersOfOthersAreNeverWrittenThrough) {
    std::string skipped;
    for (const PlantCase& c : kPlantCases) {
        SCOPED_TRACE(c.name);
        // Root-only cases are gathered into a single message. The remaining cases still run their
        // checks before the skip is reported.
        if (c.needsOtherUser && geteuid() != 0) {
            skipped += std::string(skipped.empty() ? "" : ", ") + "\"" + c.name + "\"";
            continue;
        }
        test::TempDir home;
        const fs::path victim = home / ".bashrc";
        { std::ofstream(victim) << "# the user's own\n"; }
        LogFixture f;
        c.plant(f, victim);
        f.log.Info("IsDevTypeMatch sDevName[%s]", "RK120");
        EXPECT_EQ(ReadAll(victim), "# the user's own\n");
        EXPECT_EQ(f.log.OpenTodayFile(".txt"), -1);
    }
    // Skipping after the loop means a failed EXPECT in an earlier case still fails the test.
    if (!skipped.empty())
        GTEST_SKIP() << skipped << " skipped: giving files to another uid needs root";
}

// A front end asks at start-up and says why no trace log will be written.
TEST(TraceLog, ARefusedFolderIsToldWithItsReason) {
    struct Case {
        const char* name;
        bool needsOtherUser;
        std::function<void(LogFixture&)> plant;
        // Only a part of the reason is checked, so the rest of the wording can change freely.
        const char* why;  // a part of the reason; empty: no problem
    };
    const Case cases[] = {
        {"a folder of the user's own", false, [](LogFixture&) {}, ""},
        {"the log folder a link", false,
         [](LogFixture& f) {
             fs::create_directory(f.dir / "elsewhere");
             fs::create_directory_symlink(f.dir / "elsewhere", f.dir / "log");
         },
         "log is a symbolic link"},
        {"the log folder writable by its group", false,
         [](LogFixture& f) {
             fs::create_directory(f.dir / "log");
             chmod((f.dir / "log").c_str(), 0720);
         },
         "log may be changed by other users"},
        {"the log folder another user's", true,
         [](LogFixture& f) {
             fs::create_directory(f.dir / "log");
             ASSERT_EQ(chown((f.dir / "log").c_str(), kOtherUser, kOtherUser), 0);
         },
         "log belongs to another user"},
    };
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsOtherUser && geteuid() != 0) {
            skipped += std::string(skipped.empty() ? "" : ", ") + "\"" + c.name + "\"";
            continue;
        }
        LogFixture f;
        c.plant(f);
        const std::string problem = f.log.FolderProblem();
        // An empty `why` means FolderProblem must report nothing at all.
        if (*c.why == '\0') {
            EXPECT_EQ(problem, "");
        } else {
            // rfind with position 0 only matches at the start, so this checks the text's prefix.
            EXPECT_EQ(problem.rfind("no trace log is written: ", 0), 0u) << problem;
            EXPECT_NE(problem.find(c.why), std::string::npos) << problem;
        }
    }
    if (!skipped.empty())
        GTEST_SKIP() << skipped << " skipped: giving files to another uid needs root";
}

TEST(TraceLog, FolderAndFilesAreTheUsersAlone) {
    LogFixture f;
    f.log.Info("first");
    struct stat folder {
    }, file{};
    ASSERT_EQ(lstat((f.dir / "log").c_str(), &folder), 0);
    ASSERT_EQ(lstat(f.Day("2024-10-12").c_str(), &file), 0);
    // Masking with 07777 keeps the permission bits along with the setuid, setgid and sticky bits.
    // The folder must end up 0700 and the file 0600.
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(file.st_mode & 07777, 0600u);

    // Files an earlier version left readable to all are closed to others when taken up again.
    f.now = LocalTime(2024, 10, 13, 8, 0, 0, 0);
    fs::permissions(f.dir / "log", fs::perms(0755));
    { std::ofstream(f.Day("2024-10-13")) << ""; }
    fs::permissions(f.Day("2024-10-13"), fs::perms(0644));
    // The log is pointed at the same folder again before the record. Both modes are then expected
    // to be narrowed.
    f.log.SetWorkingFolder(f.dir.str());
    f.log.Info("second");
    ASSERT_EQ(lstat((f.dir / "log").c_str(), &folder), 0);
    ASSERT_EQ(lstat(f.Day("2024-10-13").c_str(), &file), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
}
#endif

// A hostile handheld's name: a newline would forge a record, an ESC drive the terminal that
// shows the log.
TEST(TraceLog, ControlBytesFromDevicesAreWrittenEscaped) {
    LogFixture f;
    // The literal is split after each \x9b so that the following "31m" and "0m" are not read as
    // further hex digits.
    f.log.Info("IsDevTypeMatch sDevName[%s]",
               "RK\n2024-10-12 00:00:00.000\tTL_INFO:forged\x1b[2J\x07\x7f\xc2\x9b"
               "31m\x9b"
               "0m");
    f.log.Info("CConfigHelper::GetDevTypeInfo Get [%s] Empty!",
               "\xe8\xae\xbe\xe5\xa4\x87");  // UTF-8 kept
    // Newline, tab, ESC, BEL and DEL become \xNN. So do C2 9B and a lone 9B, while the well-formed
    // multibyte sequence in the second record is written as it came.
    EXPECT_EQ(ReadAll(f.Day("2024-10-12")),
              "2024-10-12 08:05:18.042\tTL_INFO:IsDevTypeMatch sDevName[RK\\x0A2024-10-12 "
              "00:00:00.000\\x09"
              "TL_INFO:forged\\x1B[2J\\x07\\x7F\\xC2\\x9B31m\\x9B0m]\n"
              "2024-10-12 08:05:18.042\tTL_INFO:CConfigHelper::GetDevTypeInfo Get "
              "[\xe8\xae\xbe\xe5\xa4\x87] Empty!\n");
}

#ifndef _WIN32
// Started from the desktop's menu the program runs in the home folder: its log goes to the
// user's state folder, not into ~/log. Run from a project folder it stays in ./log.
TEST(TraceLog, WithNoFolderGivenTheLogGoesWhereTheUserLooksForIt) {
    test::TempDir home, state, project, readOnly;
    const std::string savedCwd = fs::current_path().string();
    // HOME is pointed at a temporary folder, so the state folder and any ~/log are made there.
    setenv("HOME", home.str().c_str(), 1);
    unsetenv("XDG_STATE_HOME");
    // Mode 0500 leaves the folder readable but not writable for a user other than root.
    chmod(readOnly.str().c_str(), 0500);
    struct Case {
        const char* name;
        std::string cwd;
        std::string stateHome;  // empty: unset
        std::string folder;
    };
    const Case cases[] = {
        {"a project folder", project.str(), "", "./log"},
        {"the home folder", home.str(), "", home.str() + "/.local/state/kestrix/log"},
        {"the home folder, XDG_STATE_HOME set", home.str(), state.str(),
         state.str() + "/kestrix/log"},
        {"a folder the user may not write", readOnly.str(), "",
         home.str() + "/.local/state/kestrix/log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (geteuid() == 0 && c.cwd == readOnly.str()) continue;  // root writes anywhere
        fs::current_path(c.cwd);
        if (!c.stateHome.empty())
            setenv("XDG_STATE_HOME", c.stateHome.c_str(), 1);
        else
            unsetenv("XDG_STATE_HOME");
        EXPECT_EQ(CTraceLog::DefaultLogFolder(), c.folder);
        // No clock and no folder are given, and the record must then land in DefaultLogFolder.
        CTraceLog log({}, {}, "kestrix");
        log.Info("here");
        // 0 here, set against the -1 the refused cases give.
        EXPECT_EQ(log.OpenTodayFile(".txt"), 0);
        EXPECT_TRUE(fs::is_directory(c.folder));
    }
    // Missing folders on the way to the state folder are made for the user alone.
    struct stat st {};
    // The folders the log made on the way to the state folder are checked as well as the log
    // folder itself.
    ASSERT_EQ(lstat((home / ".local" / "state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Running from the home folder must not create a log folder inside it.
    EXPECT_FALSE(fs::exists(home / "log"));
    fs::current_path(savedCwd);
    unsetenv("XDG_STATE_HOME");
}
#else
// Windows' form: the user's state folder is the local application data folder.
TEST(TraceLog, WithNoFolderGivenTheLogGoesWhereTheUserLooksForIt) {
    test::TempDir home, local, project;
    const std::string savedCwd = fs::current_path().string();
    const char* oldProfile = std::getenv("USERPROFILE");
    const char* oldLocal = std::getenv("LOCALAPPDATA");
    // The old values are kept as strings, an unset variable as empty, so they can be set back at
    // the end.
    const std::string savedProfile = oldProfile ? oldProfile : "",
                      savedLocal = oldLocal ? oldLocal : "";
    setenv("USERPROFILE", home.str().c_str(), 1);
    setenv("LOCALAPPDATA", local.str().c_str(), 1);
    const std::pair<std::string, std::string> cases[] = {
        {project.str(), "./log"},
        {home.str(), local.str() + "/kestrix/log"},
    };
    // From the project folder the log stays in ./log. From the profile folder it moves under
    // LOCALAPPDATA.
    for (const auto& [cwd, folder] : cases) {
        SCOPED_TRACE(cwd);
        fs::current_path(cwd);
        EXPECT_EQ(CTraceLog::DefaultLogFolder(), folder);
        CTraceLog log({}, {}, "kestrix");
        log.Info("here");
        EXPECT_EQ(log.OpenTodayFile(".txt"), 0);
        EXPECT_TRUE(fs::is_directory(folder));
    }
    EXPECT_FALSE(fs::exists(home / "log"));
    fs::current_path(savedCwd);
    setenv("USERPROFILE", savedProfile.c_str(), 1);
    setenv("LOCALAPPDATA", savedLocal.c_str(), 1);
}
#endif

TEST(ModulePath, FoldersAndBaseNames) {
    struct Case {
        const char* path;
        const char* folder;
        const char* baseName;
    };
    const Case cases[] = {
        {"C:\\Tools\\app.exe", "C:\\Tools\\", "app"},
        {"/opt/kestrix/kestrix", "/opt/kestrix/", "kestrix"},
        {"/opt/k/APP.EXE", "/opt/k/", "APP.EXE"},    // the search for ".exe" is case-sensitive
        {"/opt/k/a.exe.exe", "/opt/k/", "a"},        // cut before the first ".exe"
        {"/opt/k.exe/prog", "/opt/k.exe/", "prog"},  // only the file name counts
        {"app", "", "app"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FolderOfPath(c.path), c.folder) << c.path;
        EXPECT_EQ(ProgramBaseNameFromPath(c.path), c.baseName) << c.path;
    }
    // The running test binary's own path. Both helpers must give its name without a folder.
    const std::string self = ExecutablePath();
    EXPECT_EQ(FileNameOfPath(self), "test_shell");
    EXPECT_EQ(CTraceLog::GetProgramBaseName(), "test_shell");
}

}  // namespace
}  // namespace kestrix
