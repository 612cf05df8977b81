#pragma once

#include <memory>
#include <string>

#include "core/capture/CaptureWriter.h"

namespace kestrix::capture {

// The settings that make the desktop program capture every exchange of a run: the folder a
// capture per run goes to, from the variable KESTRIX_CAPTURE_DIR, else "capture-dir" in
// kestrix.conf. Unset: nothing is captured.
inline constexpr const char* kSettingsFile = "kestrix.conf";
inline constexpr const char* kFolderKey = "capture-dir";
inline constexpr const char* kFolderEnv = "KESTRIX_CAPTURE_DIR";
inline constexpr const char* kKeepImagesKey = "capture-images";  // "on" keeps image blocks

// One capture for the whole run of a program, installed while the object lives.
class RunCapture {
  public:
    // The folder set, or empty when capturing is not asked for.
    static std::string Folder();
    // Starts a capture in `folder` (a folder of the user's own) under a name of its own
    // ("kestrix-YYYYMMDD-HHMMSS-<pid>.jsonl"): none, with why, when it cannot be made.
    static std::unique_ptr<RunCapture> Start(const std::string& folder, const Header& header,
                                             bool keepImages, std::string* error);
    // As Start with the settings' folder; none (and no error) when none is set.
    static std::unique_ptr<RunCapture> FromSettings(const Header& header, std::string* error);
    ~RunCapture();
    RunCapture(const RunCapture&) = delete;
    RunCapture& operator=(const RunCapture&) = delete;

    const std::string& Path() const { return writer_->Path(); }
    CaptureWriter& Writer() { return *writer_; }

  private:
    explicit RunCapture(std::shared_ptr<CaptureWriter> writer) : writer_(std::move(writer)) {}
    std::shared_ptr<CaptureWriter> writer_;
};

}  // namespace kestrix::capture
