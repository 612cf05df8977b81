/*
 * Starts and ends the one capture a run writes. Start names the file from local time and the
 * process id, creates a CaptureWriter there, sets and writes its header with Begin, then installs
 * the writer as the process's sink. The destructor uninstalls the sink before Finish. FromSettings
 * reads the folder and image settings first and returns none, leaving the error untouched, when no
 * folder is set.
 */
#include "core/capture/RunCapture.h"

#include <cstdio>
#include <ctime>

#include "core/platform/FileSystem.h"
#include "core/platform/LocalTime.h"
#include "core/platform/Settings.h"

namespace kestrix::capture {

std::string RunCapture::Folder() {
    return platform::LookUpSetting(kSettingsFile, kFolderKey, kFolderEnv).setting.value;
}

std::unique_ptr<RunCapture> RunCapture::Start(const std::string& folder, const Header& header,
                                              bool keepImages, std::string* error) {
    const std::tm t = platform::LocalCalendarTime(std::time(nullptr));
    char name[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1.
    std::snprintf(name, sizeof name, "kestrix-%04d%02d%02d-%02d%02d%02d-%u.jsonl", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, platform::ProcessId());
    std::string path = folder;
    // A folder without a trailing slash gets one; an empty folder leaves just the name.
    if (!path.empty() && path.back() != '/') path += '/';
    auto writer = CaptureWriter::Create(path + name, {.keepImages = keepImages}, error);
    if (!writer) return nullptr;
    writer->SetHeader(header);
    writer->Begin();
    InstallSink(writer);
    return std::unique_ptr<RunCapture>(new RunCapture(std::move(writer)));
}

std::unique_ptr<RunCapture> RunCapture::FromSettings(const Header& header, std::string* error) {
    const std::string folder = Folder();
    if (folder.empty()) return nullptr;
    const bool keep =
        platform::LookUpSetting(kSettingsFile, kKeepImagesKey, nullptr).setting.value == "on";
    return Start(folder, header, keep, error);
}

RunCapture::~RunCapture() {
    // Uninstalling first means CurrentSink hands out no writer once Finish drains the queue and
    // closes the file. A caller that fetched the writer earlier still holds its own shared
    // reference.
    InstallSink(nullptr);
    writer_->Finish();
}

}  // namespace kestrix::capture
