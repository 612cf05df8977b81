// The runtime folder the desktop program makes for itself when started outside a session.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "TempDir.h"
#include "core/platform/PortMap.h"
#include "core/shell/RuntimeFolder.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

// Puts $XDG_RUNTIME_DIR back as it was.
class RuntimeVariable {
  public:
    // std::optional keeps an unset variable apart from one set to an empty string, so the
    // destructor can restore either state exactly.
    RuntimeVariable() {
        if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved_ = v;
    }
    ~RuntimeVariable() {
        if (saved_) {
            setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
    }

  private:
    std::optional<std::string> saved_;
};

// lstat looks at the link itself, so a symlink to a directory does not count. The check passes
// only for a directory owned by this user whose permission bits are exactly 0700.
bool IsPrivateFolderOfUser(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
           (st.st_mode & 0777) == 0700;
}

// Returns an empty string when the variable is unset, so unset and empty compare the same here.
std::string Variable() {
    const char* v = std::getenv("XDG_RUNTIME_DIR");
    return v != nullptr ? v : "";
}

// Each case sets the variable to something unusable (unset, empty, missing, or readable by
// others). Each time, EnsurePrivateRuntimeFolder must create or reuse base/kestrix-<uid>/runtime,
// point the variable at it, and keep both folders at 0700 for this user.
TEST(RuntimeFolder, UnusableVariableGetsAPrivateFolderAndThePortMapStays) {
    RuntimeVariable restore;
    test::TempDir base;
    const std::string own = base.str() + "/kestrix-" + std::to_string(getuid());
    const std::string open = base.str() + "/open";
    fs::create_directory(open);
    // Mode 0755 is what makes the "not private" case unusable.
    fs::permissions(open, fs::perms(0755));
    struct Case {
        const char* what;
        std::optional<std::string> variable;
    };
    // The same base is used for all four cases, so every case after the first finds the folder
    // already there and must accept it.
    for (const Case& c : {Case{"unset", std::nullopt}, Case{"empty", std::string()},
                          Case{"missing", base.str() + "/gone"}, Case{"not private", open}}) {
        SCOPED_TRACE(c.what);
        if (c.variable) {
            setenv("XDG_RUNTIME_DIR", c.variable->c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
        // Read before the call so the check below shows the folder change did not move where ports
        // are looked for.
        const std::string ports = platform::PortMap::Current().folder();
        const std::string made = EnsurePrivateRuntimeFolder(base.str());
        EXPECT_EQ(made, own + "/runtime");
        EXPECT_EQ(Variable(), made);
        EXPECT_TRUE(IsPrivateFolderOfUser(own));
        EXPECT_TRUE(IsPrivateFolderOfUser(made));
        EXPECT_EQ(platform::PortMap::Current().folder(), ports)
            << "the ports are looked for where the user's other programs plug them";
    }
}

TEST(RuntimeFolder, PrivateVariableIsKept) {
    RuntimeVariable restore;
    test::TempDir base;
    const std::string mine = base.str() + "/mine";
    fs::create_directory(mine);
    fs::permissions(mine, fs::perms(0700));
    setenv("XDG_RUNTIME_DIR", mine.c_str(), 1);
    // An empty return means the variable was kept as it was and nothing was created.
    EXPECT_EQ(EnsurePrivateRuntimeFolder(base.str()), "");
    EXPECT_EQ(Variable(), mine);
    EXPECT_FALSE(fs::exists(base.str() + "/kestrix-" + std::to_string(getuid())));
}

TEST(RuntimeFolder, PlantedLinkIsNeverFollowed) {
    // In a shared folder another user may have put a link where the program's folder goes.
    RuntimeVariable restore;
    test::TempDir base;
    const std::string elsewhere = base.str() + "/elsewhere";
    fs::create_directory(elsewhere);
    // The link sits exactly where the per-user folder would go.
    fs::create_directory_symlink(elsewhere, base.str() + "/kestrix-" + std::to_string(getuid()));
    unsetenv("XDG_RUNTIME_DIR");
    const std::string made = EnsurePrivateRuntimeFolder(base.str());
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(fs::path(made).parent_path(), base.path());
    // Instead of following the link, the function makes a differently named folder, starting with
    // kestrix-runtime-, directly inside base.
    EXPECT_EQ(fs::path(made).filename().string().rfind("kestrix-runtime-", 0), 0u) << made;
    EXPECT_TRUE(IsPrivateFolderOfUser(made));
    // Nothing was created through the link.
    EXPECT_FALSE(fs::exists(elsewhere + "/runtime"));
    EXPECT_EQ(Variable(), made);
}

}  // namespace
}  // namespace kestrix
