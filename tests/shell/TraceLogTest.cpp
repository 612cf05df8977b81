#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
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

system_clock::time_point LocalTime(int year, int month, int day, int hour, int minute, int second,
                                   int millis) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return system_clock::from_time_t(mktime(&t)) + std::chrono::milliseconds(millis);
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A log in a temporary working folder whose clock the test sets.
struct LogFixture {
    test::TempDir dir;
    system_clock::time_point now = LocalTime(2024, 10, 12, 8, 5, 18, 42);
    CTraceLog log{[this] { return now; }, dir.str(), "kestrix"};

    fs::path Day(const char* date) const {
        return dir / "log" / (std::string("kestrix_") + date + ".txt");
    }
};

TEST(TraceLog, FirstRecordCreatesFolderAndAppendsToTheDayFile) {
    LogFixture f;
    fs::create_directory(f.dir / "log");
    { std::ofstream(f.Day("2024-10-12")) << "earlier run\n"; }

    f.log.Info("IsDevTypeMatch [%d]", 3);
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

TEST(TraceLog, RecordAfterMidnightGoesToTheNextDaysFile) {
    LogFixture f;
    f.now = LocalTime(2024, 12, 31, 23, 59, 59, 999);
    f.log.Info("old year");
    f.now = LocalTime(2025, 1, 1, 0, 0, 0, 7);
    f.log.Info("new year");

    EXPECT_EQ(ReadAll(f.Day("2024-12-31")), "2024-12-31 23:59:59.999\tTL_INFO:old year\n");
    EXPECT_EQ(ReadAll(f.Day("2025-01-01")), "2025-01-01 00:00:00.007\tTL_INFO:new year\n");
}

TEST(TraceLog, RemovedDayFileIsCreatedAgain) {
    LogFixture f;
    f.log.Info("one");
    fs::remove(f.Day("2024-10-12"));
    f.log.Info("two");
    EXPECT_EQ(ReadAll(f.Day("2024-10-12")), "2024-10-12 08:05:18.042\tTL_INFO:two\n");
}

TEST(TraceLog, LongMessagesAreWrittenWhole) {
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
    EXPECT_EQ(f.log.OpenTodayFile(".txt"), -1);
    EXPECT_EQ(ReadAll(f.dir / "log"), "in the way");

    fs::remove(f.dir / "log");
    fs::create_directory(f.dir / "log");
    f.log.Info("kept");
    EXPECT_EQ(ReadAll(f.Day("2024-10-12")), "2024-10-12 08:05:18.042\tTL_INFO:kept\n");
}

TEST(TraceLog, LinesFromTwoThreadsStayWhole) {
    LogFixture f;
    constexpr int kLines = 300;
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
        const std::string message = line.substr(at + 8);
        ASSERT_EQ(message.size(), 205u) << line;
        EXPECT_EQ(message.substr(5), std::string(200, message[0])) << line;
    }
    EXPECT_EQ(count, 2 * kLines);
}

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
    const std::string self = ExecutablePath();
    EXPECT_EQ(FileNameOfPath(self), "test_shell");
    EXPECT_EQ(CTraceLog::GetProgramBaseName(), "test_shell");
}

}  // namespace
}  // namespace kestrix
