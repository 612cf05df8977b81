#include "core/shell/TraceLog.h"

#include <cstdlib>
#include <ctime>
#include <vector>

#include "core/platform/EscapedText.h"
#include "core/platform/LocalTime.h"
#include "core/platform/OwnFolder.h"
#include "core/shell/ModulePath.h"

namespace kestrix {

namespace {

constexpr const char* kLevelNames[] = {"TL_ERROR:", "TL_INFO:", "TL_DEBUG:"};
constexpr const char* kLogFolderName = "log";
constexpr const char* kLogFileExtension = ".txt";
constexpr const char* kDateSeparator = "_";
constexpr int kOpenAttempts = 5;
constexpr size_t kInitialFormatBuffer = 1024;
constexpr char kRecordSeparator = '\t';
constexpr char kLineEnd = '\n';
// Where the log goes when the working folder will not do (the home folder, or one the user
// may not write: a program started from the desktop's menu): the user's state folder.
constexpr const char* kStateSubFolder = "/kestrix/";
// A formatter that keeps failing is not asking for room; stop doubling after this many tries
// rather than eat the memory.
constexpr int kMaxFormatRetries = 8;
constexpr size_t kMaxStampChars = 127;

std::string FormatMessage(const char* format, va_list args) {
    std::vector<char> buffer(kInitialFormatBuffer);
    for (int attempt = 0;; ++attempt) {
        va_list copy;
        va_copy(copy, args);
        const int n = std::vsnprintf(buffer.data(), buffer.size(), format, copy);
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
        if (attempt >= kMaxFormatRetries) return {};
        if (n < 0) {
            buffer.resize(buffer.size() * 2);
        } else {
            buffer.resize(static_cast<size_t>(n) + 1);
        }
    }
}

}  // namespace

CTraceLog& CTraceLog::GetInstance() {
    static CTraceLog* instance = new CTraceLog();  // lives until the process ends
    return *instance;
}

CTraceLog::CTraceLog(Clock clock, std::string workingFolder, std::string baseName)
    : clock_(std::move(clock)),
      workingFolder_(std::move(workingFolder)),
      baseName_(std::move(baseName)) {}

CTraceLog::~CTraceLog() = default;

std::chrono::system_clock::time_point CTraceLog::Now() const {
    return clock_ ? clock_() : std::chrono::system_clock::now();
}

void CTraceLog::SetWorkingFolder(std::string workingFolder) {
    std::lock_guard lock(mutex_);
    workingFolder_ = std::move(workingFolder);
    prefix_.clear();
    folder_.reset();
    file_.reset();
}

void CTraceLog::SetClock(Clock clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

std::string CTraceLog::FormatLocalTime(TimeForm form, std::chrono::system_clock::time_point when) {
    const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(when);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when - seconds).count();
    std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    if (millis < 0) {  // times before the epoch round towards the earlier second
        millis += 1000;
        --t;
    }
    const std::tm local = platform::LocalCalendarTime(t);
    char text[kMaxStampChars + 1];
    if (form == TimeForm::Date) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday);
    } else {
        std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                      static_cast<int>(millis));
    }
    return text;
}

std::string CTraceLog::GetProgramBaseName() {
    return ProgramBaseNameFromPath(ExecutablePath());
}

std::string CTraceLog::StateLogFolder() {
    return platform::StateHome() + kStateSubFolder + kLogFolderName;
}

std::string CTraceLog::DefaultLogFolder() {
    return platform::IsWritableFolderOtherThanHome(".") ? std::string("./") + kLogFolderName
                                                        : StateLogFolder();
}

std::string CTraceLog::LogFolder() const {
    if (workingFolder_.empty()) return DefaultLogFolder();
    std::string folder = workingFolder_;
    if (folder.back() != '/') folder += '/';
    return folder + kLogFolderName;
}

std::string CTraceLog::BaseName() const {
    return baseName_.empty() ? GetProgramBaseName() : baseName_;
}

void CTraceLog::SetLogFolder() {
    std::string folder = LogFolder();
    std::string error;
    // The folder must be the user's own (made 0700 when missing): a log folder someone else
    // may write lets her link the day's file to a file of the user's.
    folder_ = platform::OwnFolder::Open(folder, platform::OwnFolder::Rule::Own, true, &error);
    folderError_ = error;
    // A working folder whose log/ is not ours gives way to the user's state folder.
    if (!folder_ && workingFolder_.empty() && folder != StateLogFolder()) {
        folder = StateLogFolder();
        folder_ = platform::OwnFolder::Open(folder, platform::OwnFolder::Rule::Own, true, &error);
        folderError_ += "; " + error;
    }
    prefix_ = folder + "/" + BaseName();
}

std::string CTraceLog::FolderProblem() {
    std::lock_guard lock(mutex_);
    if (!folder_) SetLogFolder();
    return folder_ ? std::string() : "no trace log is written: " + folderError_;
}

std::string CTraceLog::DayFilePath(std::chrono::system_clock::time_point when,
                                   const char* extension) const {
    return LogFolder() + "/" + BaseName() + kDateSeparator + FormatLocalTime(TimeForm::Date, when) +
           extension;
}

int CTraceLog::OpenTodayFile(const char* extension) {
    std::lock_guard lock(mutex_);
    return OpenTodayFileLocked(extension, Now());
}

int CTraceLog::OpenTodayFileLocked(const char* extension,
                                   std::chrono::system_clock::time_point now) {
    const std::string date = FormatLocalTime(TimeForm::Date, now);
    // A folder that could not be used is tried again by the next record.
    if (!folder_) SetLogFolder();
    if (!folder_) {
        file_.reset();
        return -1;
    }
    const std::string name = BaseName() + kDateSeparator + date + extension;
    // A missing day file means the date moved on (or the file was removed): start a new one.
    if (!folder_->Has(name)) file_.reset();
    if (!file_) {
        std::string error;
        for (int attempt = 0; attempt < kOpenAttempts && !file_; ++attempt) {
            file_.reset(folder_->Append(name, &error));
        }
        if (!file_) return -1;
    }
    return 0;
}

void CTraceLog::Info(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Write(TL_INFO, format, args);
    va_end(args);
}

void CTraceLog::Write(int level, const char* format, va_list args) {
    if (level > threshold_ || level < TL_ERROR) return;
    std::lock_guard lock(mutex_);
    const auto now = Now();
    OpenTodayFileLocked(kLogFileExtension, now);
    // Arguments carry texts from handhelds and files: a newline or an ESC in them is written
    // escaped, so a record stays one line and the log is safe to view in a terminal.
    const std::string message = platform::EscapeControlBytes(FormatMessage(format, args));
    if (!file_) return;
    std::string line = FormatLocalTime(TimeForm::Record, now);
    line += kRecordSeparator;
    line += kLevelNames[level];
    line += message;
    std::fwrite(line.data(), 1, line.size(), file_.get());
    std::fputc(kLineEnd, file_.get());
    std::fflush(file_.get());
}

}  // namespace kestrix
