#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/platform/OwnFolder.h"

// printf-style checking of the format texts where the compiler offers it (GCC, clang, mingw-w64).
#if defined(__GNUC__) || defined(__clang__)
#define KESTRIX_PRINTF_FORMAT(format_index, first_arg) \
    __attribute__((format(printf, format_index, first_arg)))
#else
#define KESTRIX_PRINTF_FORMAT(format_index, first_arg)
#endif

namespace kestrix {

// Level of a trace record; records above the threshold are dropped before anything is touched.
enum LogLevel : int {
    TL_ERROR = 0,
    TL_INFO = 1,
    TL_DEBUG = 2,
};

// The process-wide trace log: every record becomes one line
//   <YYYY-MM-DD hh:mm:ss.mmm> TAB <level name><message>
// appended to "<log folder>/<program base name>_<YYYY-MM-DD>.txt". The log never reports a
// failure: a record that cannot be written is dropped and the next one tries again.
//
// The log folder is "log" in the working folder given, or with none given, "./log" when the
// process's working folder is writable and not the home folder, else the user's state folder
// (platform::StateHome()/kestrix/log: $XDG_STATE_HOME/kestrix/log, or ~/.local/state/kestrix/log;
// %LOCALAPPDATA%\kestrix\log on Windows): a program started from the
// desktop's menu runs in the home folder. The folder must be the user's own (it is made 0700),
// its files are 0600 and never opened through a link, and control bytes in a record are
// written escaped.
//
// The rest of the program writes through CTraceLog::GetInstance().Info(...). Tests build
// their own instance with an injected clock, working folder and base name.
class CTraceLog {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    enum class TimeForm {
        Date,    // "%04d-%02d-%02d", used in file names
        Record,  // "%d-%02d-%02d %02d:%02d:%02d.%03d", used for record stamps
    };

    // The one instance, created on the first call (thread-safe), never destroyed.
    static CTraceLog& GetInstance();

    // A separate log: `workingFolder` empty means the process's current folder, `baseName`
    // empty means the running program's base name, no clock means the system clock.
    explicit CTraceLog(Clock clock = {}, std::string workingFolder = {}, std::string baseName = {});
    ~CTraceLog();
    CTraceLog(const CTraceLog&) = delete;
    CTraceLog& operator=(const CTraceLog&) = delete;

    // One record at TL_INFO.
    void Info(const char* format, ...) KESTRIX_PRINTF_FORMAT(2, 3);
    void Write(int level, const char* format, va_list args) KESTRIX_PRINTF_FORMAT(3, 0);

    // Makes sure the file of the current day is open: 0 when one is open afterwards, -1 when
    // it could not be opened.
    int OpenTodayFile(const char* extension);

    // Takes up the log folder now rather than at the first record, so that a front end can say
    // at start-up why no trace log will be written: empty when the folder will do, else "no
    // trace log is written: WHY" (another user's folder, a link, one others may write in).
    std::string FolderProblem();

    // Redirects the log (tests, and programs that keep their logs elsewhere). The open file is
    // closed; the folder is created again by the next record.
    void SetWorkingFolder(std::string workingFolder);
    void SetClock(Clock clock);

    // The local time of `when` in one of the two forms.
    static std::string FormatLocalTime(TimeForm form, std::chrono::system_clock::time_point when);
    // The running program's base name (its file name cut before ".exe").
    static std::string GetProgramBaseName();

    // The log folder of a log given no working folder, by the rule above.
    static std::string DefaultLogFolder();
    static std::string StateLogFolder();

    // The path of the day file a record written at `when` goes to.
    std::string DayFilePath(std::chrono::system_clock::time_point when,
                            const char* extension) const;

    int Threshold() const { return threshold_; }

  private:
    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };

    void SetLogFolder();
    std::string LogFolder() const;
    std::string BaseName() const;
    int OpenTodayFileLocked(const char* extension, std::chrono::system_clock::time_point now);
    std::chrono::system_clock::time_point Now() const;

    // Records come from several threads; the lock keeps the day switch from closing a file
    // another thread is writing, and keeps each line whole.
    // Every thread of the program and the order locks are taken in: docs/threads.md.
    std::mutex mutex_;
    Clock clock_;
    std::string workingFolder_;
    std::string baseName_;
    std::string prefix_;  // "<log folder>/<base name>" once the first record set it up
    std::optional<platform::OwnFolder> folder_;  // the log folder, checked and held open
    std::string folderError_;                    // why it was refused, when it was
    std::unique_ptr<std::FILE, FileCloser> file_;
    int threshold_ = TL_DEBUG;
};

}  // namespace kestrix
