#pragma once

#include <string>
#include <vector>

namespace kestrix::platform {

// Settings a site or a user gives the program without a rebuild or an environment: small text
// files of `key=value` lines (blanks around both trimmed; empty lines and lines starting with
// '#' skipped; a key given twice: the later line wins), looked up in turn:
//
//   1. the environment variable named for the key, when set and not empty;
//   2. the user's file: $XDG_CONFIG_HOME/kestrix/<file>, else ~/.config/kestrix/<file>;
//   3. the system's file: /etc/kestrix/<file>.
//
// A file is read only when it is a regular file of at most kMaxSettingsFile bytes that belongs
// to root or to us and that neither group nor others may write: a file another user could have
// changed would let them pick the library we load. A file that is not taken is passed over with
// its reason kept for the diagnosis.
inline constexpr size_t kMaxSettingsFile = 64 * 1024;

struct Setting {
    std::string value;   // empty: not set anywhere
    std::string source;  // the variable's name or the file's path; empty when not set
};

struct SettingsLookup {
    Setting setting;
    std::vector<std::string> passedOver;  // files not read, each with why
};

// The files of `fileName`, the user's first.
std::vector<std::string> SettingsFiles(const std::string& fileName);

// `key` of `fileName`, the variable `envName` (may be null) winning.
SettingsLookup LookUpSetting(const std::string& fileName, const std::string& key,
                             const char* envName);

}  // namespace kestrix::platform
