#include "core/workflows/FamilyMemory.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/platform/FileSystem.h"

namespace kestrix {

namespace fs = std::filesystem;

namespace {

// Nobody plugs in this many handhelds; a larger file is not ours either.
constexpr std::uintmax_t kMaxFileBytes = 1 << 20;

// Held while the file is merged and replaced, so two programs learning at once both keep
// what they learnt.
using FileLock = platform::ExclusiveFileLock;

}  // namespace

FamilyMemory::FamilyMemory(std::string path) : path_(std::move(path)) {}

std::string FamilyMemory::DefaultPath() {
    fs::path folder;
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    // The base directory rules: a relative $XDG_STATE_HOME is to be ignored.
    if (state && *state == '/')
        folder = state;
    else if (home && *home)
        folder = fs::path(home) / ".local" / "state";
    else
        return {};
    return (folder / "kestrix" / kFileName).string();
}

FamilyMemory::Entries FamilyMemory::ReadFile() const {
    Entries entries;
    std::error_code ec;
    if (path_.empty() || !fs::is_regular_file(path_, ec) ||
        fs::file_size(path_, ec) > kMaxFileBytes)
        return entries;
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key, kind, extra;
        if (!(fields >> key >> kind) || (fields >> extra)) continue;
        if (kind.size() != 1 || kind[0] < '0' || kind[0] > '9') continue;
        const auto family = static_cast<ProtocolKind>(kind[0] - '0');
        // A family with no device object is not one we wrote.
        if (!HasDeviceObject(family)) continue;
        entries[key] = family;
    }
    return entries;
}

bool FamilyMemory::WriteFile(const Entries& entries) const {
    std::error_code ec;
    const fs::path file(path_);
    fs::create_directories(file.parent_path(), ec);
    fs::permissions(file.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
    const std::string tmp = path_ + ".new." + std::to_string(platform::ProcessId());
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (const auto& [key, kind] : entries) out << key << ' ' << ProtocolNumber(kind) << '\n';
        out.flush();
        if (!out) {
            fs::remove(tmp, ec);
            return false;
        }
    }
    // Replaces the file in one step on every platform (the C library's rename refuses an
    // existing target on Windows).
    fs::rename(tmp, file, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

std::optional<ProtocolKind> FamilyMemory::Recall(const std::string& key) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!loaded_) {
        entries_ = ReadFile();
        loaded_ = true;
    }
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void FamilyMemory::Remember(const std::string& key, ProtocolKind kind) {
    if (path_.empty() || key.empty() || !HasDeviceObject(kind) ||
        key.find_first_of(" \t\r\n") != std::string::npos)
        return;
    std::lock_guard<std::mutex> guard(mutex_);
    if (loaded_) {
        auto it = entries_.find(key);
        if (it != entries_.end() && it->second == kind) return;
    }
    std::error_code ec;
    fs::create_directories(fs::path(path_).parent_path(), ec);
    FileLock lock(path_ + ".lock");
    entries_ = ReadFile();
    loaded_ = true;
    entries_[key] = kind;
    WriteFile(entries_);
}

}  // namespace kestrix
