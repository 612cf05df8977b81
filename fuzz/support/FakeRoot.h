#pragma once

// A private folder that a fuzz target fills with a fake sysfs, /proc, lock folder or port map
// for each input, and empties again before the next. Made once per process with mkdtemp, so
// it is this user's own and no other user can have planted anything in it.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrix::fuzz {

class FakeRoot {
  public:
    FakeRoot() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrix-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        root_ = pattern;
    }
    ~FakeRoot() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    const std::filesystem::path& path() const { return root_; }

    // Empties the folder (links are removed, never followed).
    void Clear() const {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(root_, ec))
            std::filesystem::remove_all(entry.path(), ec);
    }

    // A file at `relative` holding `content`, its folders made as needed.
    void Write(const std::filesystem::path& relative, std::string_view content) const {
        const std::filesystem::path file = root_ / relative;
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }

    void Link(const std::filesystem::path& relative, const std::string& target) const {
        const std::filesystem::path link = root_ / relative;
        std::error_code ec;
        std::filesystem::create_directories(link.parent_path(), ec);
        std::filesystem::create_symlink(target, link, ec);
    }

    void Folder(const std::filesystem::path& relative) const {
        std::error_code ec;
        std::filesystem::create_directories(root_ / relative, ec);
    }

    // One file name from any text: no separator, never "." or "..", never empty.
    static std::string Name(std::string text) {
        for (char& c : text)
            if (c == '/' || c == '\0') c = '_';
        if (text.empty() || text == "." || text == "..") text = "x" + text;
        if (text.size() > 200) text.resize(200);
        return text;
    }

    // A link target that stays inside the root: absolute targets are taken from the root and
    // no step leads upwards out of it.
    std::string Inside(const std::string& text) const {
        std::filesystem::path kept;
        for (const auto& part : std::filesystem::path(text).relative_path()) {
            if (part == ".." || part == "." || part.empty()) continue;
            kept /= part;
        }
        return (root_ / kept).string();
    }

  private:
    std::filesystem::path root_;
};

}  // namespace kestrix::fuzz
