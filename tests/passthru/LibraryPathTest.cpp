// A library is named by a path another user may have had a hand in: every folder on the way, as
// given and as each link leads, must be out of her reach before anything in it is believed, so
// she can neither re-aim a link nor put another library in its place; nothing refused is loaded
// (its initialisers never run with our rights).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include "PassThruTestSupport.h"
#include "TempDir.h"
#include "core/platform/DynamicLibrary.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

// Root may give a file to any uid: enough to stand for another user.
constexpr uid_t kOtherUser = 4242;

TEST(LibraryPath, EveryFolderOnTheWayIsCheckedLinksIncluded) {
    struct Case {
        const char* what;
        bool needsOtherUser;
        // Makes the path to name, from the sound library `library` in `dir`.
        std::function<fs::path(const fs::path& dir, const fs::path& library)> make;
        const char* why;  // a part of the refusal; empty: it loads
    };
    auto linkIn = [](const fs::path& folder, mode_t mode, const fs::path& target) {
        fs::create_directories(folder);
        fs::create_symlink(target, folder / "libj2534.so");
        ::chmod(folder.c_str(), mode);
        return folder / "libj2534.so";
    };
    const Case cases[] = {
        {"a link in a private folder of ours", false,
         [&](const fs::path& d, const fs::path& lib) { return linkIn(d / "links", 0700, lib); },
         ""},
        {"a link in a folder its group may write", false,
         [&](const fs::path& d, const fs::path& lib) { return linkIn(d / "links", 0770, lib); },
         "links may be written by its group"},
        {"a link in a folder only its group may write to", false,
         [&](const fs::path& d, const fs::path& lib) { return linkIn(d / "links", 0720, lib); },
         "links may be written by its group"},
        {"a link in a folder anyone may write to", false,
         [&](const fs::path& d, const fs::path& lib) { return linkIn(d / "links", 0757, lib); },
         "links may be written by any user"},
        {"a link of ours in a sticky shared folder, as /tmp", false,
         [&](const fs::path& d, const fs::path& lib) { return linkIn(d / "shared", 01777, lib); },
         ""},
        {"a relative link through a group-writable folder on the way as given", false,
         [&](const fs::path& d, const fs::path&) {
             fs::create_directories(d / "mid" / "sub");
             fs::create_symlink("../../lib/libkestrix-passthru.so",
                                d / "mid" / "sub" / "libj2534.so");
             ::chmod((d / "mid").c_str(), 0775);
             return d / "mid" / "sub" / "libj2534.so";
         },
         "mid may be written by its group"},
        {"a link to a link that sits in a group-writable folder", false,
         [&](const fs::path& d, const fs::path& lib) {
             return linkIn(d / "front", 0700, linkIn(d / "links", 0770, lib));
         },
         "links may be written by its group"},
        {"a link in a folder of another user, aimed at a sound library", true,
         [&](const fs::path& d, const fs::path& lib) {
             const fs::path link = linkIn(d / "hers", 0755, lib);
             EXPECT_EQ(::chown((d / "hers").c_str(), kOtherUser, kOtherUser), 0);
             return link;
         },
         "hers belongs to another user (uid 4242)"},
        {"another user's link in a sticky shared folder", true,
         [&](const fs::path& d, const fs::path& lib) {
             const fs::path link = linkIn(d / "shared", 01777, lib);
             EXPECT_EQ(::lchown(link.c_str(), kOtherUser, kOtherUser), 0);
             return link;
         },
         "the link "},
    };
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsOtherUser && ::geteuid() != 0) {
            skipped += std::string(skipped.empty() ? "" : ", ") + "\"" + c.what + "\"";
            continue;
        }
        test::TempDir dir;
        fs::create_directory(dir / "lib");
        const fs::path library = dir / "lib" / "libkestrix-passthru.so";
        fs::copy_file(test::kSimLibrary, library);
        const fs::path path = c.make(dir.path(), library);

        const std::string why = platform::DynamicLibrary::CheckTrusted(path.string());
        platform::DynamicLibrary loaded;
        const bool opened = loaded.Open(path.string());
        if (*c.why == '\0') {
            EXPECT_EQ(why, "");
            EXPECT_TRUE(opened) << loaded.Error();
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
            EXPECT_FALSE(opened);
            EXPECT_FALSE(test::IsMapped(library.string())) << "its initialisers ran";
        }
        loaded.Close();
        for (const char* folder : {"links", "mid", "shared", "front", "hers"})
            if (fs::exists(dir / folder)) ::chmod((dir / folder).c_str(), 0700);
    }
    if (!skipped.empty())
        std::cout << "[  SKIPPED ] " << skipped
                  << ": giving a folder or link to another uid needs root\n";
}

}  // namespace
}  // namespace kestrix
