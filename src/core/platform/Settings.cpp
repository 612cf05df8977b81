/*
 * Finds one setting's value. The environment variable is tried first, then each file SettingsFiles
 * lists, in turn; the first non-empty value wins and its source is recorded. A file that
 * ReadTrustedSettingsFile declines is skipped, and any reason it gives is kept in passedOver.
 * ValueOf scans one file's text and keeps its last matching line.
 */
#include "core/platform/Settings.h"

#include <cstdlib>

#include "core/platform/SettingsFile.h"

namespace kestrix::platform {

namespace {

// Carriage returns are blanks too, so files with CRLF line ends parse; "  k = v\r" becomes "k =
// v", and an all-blank line becomes empty.
std::string Trim(const std::string& text) {
    const char* blanks = " \t\r";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The value of the last `key=` line of `text`; false when there is none.
bool ValueOf(const std::string& text, const std::string& key, std::string& value) {
    bool found = false;
    size_t start = 0;
    // The scan goes on past a match, so with "k=1\nk=2" the value is "2".
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = Trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        const size_t eq = line.find('=');
        // The key must match exactly once trimmed: "k = v" matches key "k"; a line with no '=' is
        // ignored.
        if (eq == std::string::npos || Trim(line.substr(0, eq)) != key) continue;
        value = Trim(line.substr(eq + 1));
        found = true;
    }
    return found;
}

}  // namespace

SettingsLookup LookUpSetting(const std::string& fileName, const std::string& key,
                             const char* envName) {
    SettingsLookup lookup;
    // An empty variable counts as unset, and the files are searched.
    if (const char* env = envName ? std::getenv(envName) : nullptr; env && *env) {
        lookup.setting = {env, envName};
        return lookup;
    }
    for (const std::string& path : SettingsFiles(fileName)) {
        std::string text, why;
        if (!ReadTrustedSettingsFile(path, text, why)) {
            // A file that simply does not exist leaves `why` empty and is not listed.
            if (!why.empty()) lookup.passedOver.push_back(why);
            continue;
        }
        std::string value;
        // A key that is missing or set empty in the user's file does not end the search: the
        // system file can still supply it.
        if (ValueOf(text, key, value) && !value.empty()) {
            lookup.setting = {value, path};
            return lookup;
        }
    }
    return lookup;
}

}  // namespace kestrix::platform
