// The desktop program's capture per run: made in the folder the setting names, a file of its
// own there; no setting, no capture; a folder others may write in, refused with its reason.

#include <gtest/gtest.h>
#include <stdlib.h>
#ifdef __linux__
#include <sys/stat.h>
#endif

#include <filesystem>

#include "TempDir.h"
#include "core/capture/RunCapture.h"

namespace kestrix::test {
namespace {

TEST(RunCaptureTest, OneCapturePerRunInTheFolderTheSettingNames) {
    TempDir dir;
    capture::Header header;
    header.kestrixVersion = "9.9";
    header.command = "desktop";
    std::string error;

    unsetenv(capture::kFolderEnv);
    EXPECT_FALSE(capture::RunCapture::FromSettings(header, &error));
    EXPECT_EQ(error, "");

    setenv(capture::kFolderEnv, dir.str().c_str(), 1);
    std::string path;
    {
        auto run = capture::RunCapture::FromSettings(header, &error);
        ASSERT_TRUE(run) << error;
        path = run->Path();
        EXPECT_TRUE(capture::Active());
    }
    EXPECT_FALSE(capture::Active());
    EXPECT_EQ(std::filesystem::path(path).parent_path(), dir.path());
#ifdef __linux__
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    const auto file = capture::CaptureFile::Read(path, &error);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ(file->header.kestrixVersion, "9.9");
    EXPECT_EQ(file->header.command, "desktop");

#ifdef __linux__
    // A folder others may write in is no place for it (told by its mode bits), its group's
    // write bit as much as the world's.
    for (const mode_t mode : {0777, 0720}) {
        const std::string shared = (dir / ("shared-" + std::to_string(mode))).string();
        std::filesystem::create_directory(shared);
        chmod(shared.c_str(), mode);
        setenv(capture::kFolderEnv, shared.c_str(), 1);
        EXPECT_FALSE(capture::RunCapture::FromSettings(header, &error)) << mode;
        EXPECT_NE(error.find("may be changed by other users"), std::string::npos) << error;
    }
#endif
    unsetenv(capture::kFolderEnv);
}

}  // namespace
}  // namespace kestrix::test
