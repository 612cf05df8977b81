/*
 * Reads a settings file whole into a string after checking that it opens, is a regular file and is
 * no larger than kMaxSettingsFile. It also lists the per-user and machine-wide paths where such a
 * file may sit.
 */
#include "core/platform/SettingsFile.h"

#include <windows.h>

#include <cstdlib>

#include "core/platform/FileSystem.h"
#include "core/platform/Settings.h"

namespace kestrix::platform {

bool ReadTrustedSettingsFile(const std::string& path, std::string& text, std::string& why) {
    PlatformError error;
    auto file = ReadOnlyFile::Open(path, &error);
    if (!file) {
        // A missing file fails with why left untouched, so callers can tell absence from a real
        // error.
        if (error.code != ENOENT) why = path + ": " + error.Message();
        return false;
    }
    if (!file->IsRegular()) {
        why = path + " is not a regular file";
        return false;
    }
    if (file->Size() > kMaxSettingsFile) {
        why = path + " is larger than " + std::to_string(kMaxSettingsFile) + " bytes";
        return false;
    }
    // The string is sized from Size() before reading; an empty file skips ReadAt and succeeds with
    // empty text.
    text.assign(static_cast<size_t>(file->Size()), '\0');
    if (!text.empty() && !file->ReadAt(0, text.data(), text.size())) {
        why = path + ": cannot be read";
        return false;
    }
    return true;
}

// The user's roaming settings folder, then the machine's program-data folder.
std::vector<std::string> SettingsFiles(const std::string& fileName) {
    std::vector<std::string> files;
    // An unset or empty variable adds no path, so the list may hold zero, one or two entries.
    if (const char* app = std::getenv("APPDATA"); app && *app)
        files.push_back(std::string(app) + "\\kestrix\\" + fileName);
    if (const char* data = std::getenv("ProgramData"); data && *data)
        files.push_back(std::string(data) + "\\kestrix\\" + fileName);
    return files;
}

}  // namespace kestrix::platform
