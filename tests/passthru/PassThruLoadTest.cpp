/*
 * Tests how CPassThru and CManChannel behave when the pass-through library named by the
 * environment is incomplete, cannot be loaded, uses another data layout or sits where others could
 * change it, and how platform::DynamicLibrary opens libraries. Each fixture test points the
 * program at a library with UseLibrary and counts the notices recorded by the fixture's
 * load-failure handler. A refused instance must answer -1 to every forwarding call, and a refused
 * library must not stay mapped, which IsMapped checks with a no-load dlopen. The fixture's
 * teardown expects CPassThru::Current() to be null, so each test drops its channels and shared
 * instance before it ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "PassThruTestSupport.h"
#include "TempDir.h"
#include "core/device/ManChannel.h"
#include "core/platform/DynamicLibrary.h"

namespace kestrix {
namespace {

using test::IsMapped;
using test::kIncompleteLibrary;
using test::kSimLibrary;

// An empty subclass, so these tests get the fixture's library setup, notice recording and teardown
// check under their own suite name.
class PassThruLoadTest : public test::PassThruFixture {};

// Every forwarding call of an instance that did not load answers -1 and calls nothing.
void ExpectEveryCallRefused(CPassThru& pass) {
    j2534::Id id = 0;
    uint32_t count = 1;
    j2534::PassThruMsg msg{};
    EXPECT_EQ(pass.Open(nullptr, id), -1);
    EXPECT_EQ(pass.Close(1), -1);
    EXPECT_EQ(pass.Connect(1, j2534::kProtocolIso15765, 0, 500000, id), -1);
    EXPECT_EQ(pass.ReadMsgs(1, &msg, count, 0), -1);
    EXPECT_EQ(pass.WriteMsgs(1, &msg, count, 0), -1);
    // One zeroed message serves as mask, pattern and flow-control record, because only the -1
    // return is checked.
    EXPECT_EQ(pass.StartMsgFilter(1, j2534::kFlowControlFilter, &msg, &msg, &msg, id), -1);
}

// The incomplete library lacks PassThruStartMsgFilter and PassThruIoctl. Building the channel
// makes the load attempt, which fails and raises exactly one notice with the fixed text and the
// "Information" caption.
TEST_F(PassThruLoadTest, LibraryLackingARequiredNameIsRefusedWithOneNotice) {
    UseLibrary(kIncompleteLibrary);
    {
        CManChannel channel;
        ASSERT_EQ(notices_.size(), 1u);
        EXPECT_EQ(notices_[0].text, "加载DLL失败！");
        EXPECT_EQ(notices_[0].caption, "Information");

        // Current() hands out the instance the channel holds; it is non-null while the channel
        // lives even though loading failed.
        auto pass = CPassThru::Current();
        ASSERT_NE(pass, nullptr);
        EXPECT_FALSE(pass->IsLoaded());
        // Resolution stops at the first missing name.
        EXPECT_NE(pass->LoadError().find("PassThruStartMsgFilter"), std::string::npos)
            << pass->LoadError();
        ExpectEveryCallRefused(*pass);
        // The local reference is dropped so that, once the channel leaves scope, nothing holds the
        // instance and teardown finds Current() null.
        pass.reset();

        j2534::Id connection = 0;
        std::array<uint8_t, 8> buffer{};
        size_t length = 0;
        // Every channel call answers -1, and none raises a second notice, because the notice
        // belongs to the load attempt made when the channel was built.
        EXPECT_EQ(channel.Open(""), -1);
        EXPECT_EQ(channel.Connect(connection), -1);
        EXPECT_EQ(channel.Send(connection, buffer.data(), 4, 100), -1);
        EXPECT_EQ(channel.Receive(connection, buffer.data(), buffer.size(), length, 100), -1);
        EXPECT_EQ(notices_.size(), 1u) << "one notice per load attempt, not per call";
    }
    // With the last holder gone, the failed library is no longer mapped into the process.
    EXPECT_FALSE(IsMapped(kIncompleteLibrary));
    // The next channel tries again, and says so again.
    CManChannel next;
    // A new channel makes a fresh load attempt, so the count goes from 1 to 2.
    EXPECT_EQ(notices_.size(), 2u);
    next.Close();
}

// Three paths that fail for different reasons: a missing absolute file, a relative path and a bare
// file name. DynamicLibrary refuses the last two because they are not absolute.
TEST_F(PassThruLoadTest, LibraryThatCannotBeLoadedIsRefusedWithOneNotice) {
    for (const std::string& path :
         {std::string("/nonexistent/libkestrix-passthru.so"), std::string("relative/libsim.so"),
          std::string("libkestrix-passthru-sim.so")}) {
        SCOPED_TRACE(path);
        // Cleared for each path, so each case counts only its own notice.
        notices_.clear();
        UseLibrary(path);
        // Built directly from LibraryPath(), which picks up the path UseLibrary just set, so no
        // channel is involved.
        CPassThru pass(CPassThru::LibraryPath());
        EXPECT_FALSE(pass.IsLoaded());
        EXPECT_EQ(notices_.size(), 1u);
        ExpectEveryCallRefused(pass);
    }
}

// The simulated library exports every entry point, so it loads with no notice; LoadError is
// streamed only to explain a failure.
TEST_F(PassThruLoadTest, CompleteLibraryLoadsSilently) {
    CPassThru pass(kSimLibrary);
    EXPECT_TRUE(pass.IsLoaded()) << pass.LoadError();
    EXPECT_TRUE(notices_.empty());
}

// With the variable unset, the default is a fixed file name in the program's folder. That folder
// is absolute and ends in a slash, so the two join with no separator added.
TEST_F(PassThruLoadTest, DefaultLibraryIsInTheProgramFolder) {
    unsetenv(CPassThru::kLibraryEnv);
    std::string folder = platform::ProgramFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.front(), '/');
    EXPECT_EQ(folder.back(), '/');
    EXPECT_EQ(CPassThru::LibraryPath(), folder + "libkestrix-passthru.so");
}

// Open accepts absolute paths only. A bare name and a "./" path both fail and leave the object
// closed; the first gives an error that mentions "not absolute".
TEST(DynamicLibraryTest, LoadsByAbsolutePathOnly) {
    platform::DynamicLibrary library;
    EXPECT_FALSE(library.Open("libkestrix-passthru-sim.so"));
    EXPECT_NE(library.Error().find("not absolute"), std::string::npos);
    EXPECT_FALSE(library.Open("./libkestrix-passthru-sim.so"));
    EXPECT_FALSE(library.IsOpen());

    // Symbol answers null for names the library does not export, including the mangled C++ name
    // below.
    ASSERT_TRUE(library.Open(kSimLibrary)) << library.Error();
    EXPECT_NE(library.Symbol("PassThruOpen"), nullptr);
    EXPECT_EQ(library.Symbol("PassThruNoSuchEntry"), nullptr);
    // Nothing but the entry points leaks out of the library.
    EXPECT_EQ(library.Symbol("_ZN7kestrix3sim6Faults5ParseERKNSt7__cxx1112basic_stringIcSt11char_"
                             "traitsIcESaIcEEERS1_PS7_"),
              nullptr);

    // The move hands the open handle to the target and leaves the source closed; Close on the
    // target then unmaps the library.
    platform::DynamicLibrary moved = std::move(library);
    EXPECT_FALSE(library.IsOpen());
    EXPECT_TRUE(moved.IsOpen());
    moved.Close();
    EXPECT_FALSE(IsMapped(kSimLibrary));
}

// A library built with 64-bit fields writes 8-byte identifiers and records: it is told apart at
// its first open, before any record is handed to it, and refused with a message that says why.
// Our library built the standard way opens and talks.
TEST_F(PassThruLoadTest, ALibraryWithAnotherDataLayoutIsRefusedAtOpen) {
    // Case keeps references to the library path constants, which live for the whole program, so
    // the array's references stay valid.
    struct Case {
        const std::string& library;
        bool accepted;
    } cases[] = {{kSimLibrary, true}, {test::kSimLp64Library, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        notices_.clear();
        UseLibrary(c.library);
        CManChannel channel;
        j2534::Id connection = 0;
        if (c.accepted) {
            ASSERT_EQ(channel.Open(""), j2534::kNoError);
            ASSERT_EQ(channel.Connect(connection), j2534::kNoError);
            std::vector<uint8_t> payload = {1, 2, 3}, reply;
            // The accepted library must echo {1, 2, 3} back unchanged and raise no notice.
            EXPECT_EQ(RoundTrip(channel, connection, payload, 2000, &reply), j2534::kNoError);
            EXPECT_EQ(reply, payload);
            EXPECT_TRUE(notices_.empty());
        } else {
            // The 64-bit build is told apart at Open, which answers kNotLoaded. Connect then
            // answers -1, and the single notice says the library uses 64-bit fields.
            EXPECT_EQ(channel.Open(""), CPassThru::kNotLoaded);
            EXPECT_EQ(channel.Connect(connection), -1);
            ASSERT_EQ(notices_.size(), 1u);
            EXPECT_NE(notices_[0].text.find("uses 64-bit fields"), std::string::npos)
                << notices_[0].text;
            EXPECT_NE(CPassThru::Current()->Refusal(), "");
        }
        // After a refused Open, Close answers kErrInvalidDeviceId, since Open never produced a
        // device; after a normal session it answers kNoError.
        EXPECT_EQ(channel.Close(), c.accepted ? j2534::kNoError : j2534::kErrInvalidDeviceId);
    }
}

// A library that another user could have changed is never loaded, so its constructor never runs
// with our rights: the file and its folder must be root's or ours, writable by nobody else.
TEST_F(PassThruLoadTest, LibraryOthersCouldChangeIsNotLoaded) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        mode_t folderMode;
        mode_t fileMode;
        // A non-zero owner applies only when the test runs as root; see the skip below.
        uid_t fileOwner;  // 0 here: keep ours
        const char* why;  // empty: loads
    } cases[] = {
        {"private folder", 0700, 0644, 0, ""},
        {"world-writable folder", 0777, 0644, 0, "may be written by any user"},
        {"group-writable folder", 0770, 0644, 0, "may be written by its group"},
        {"world-writable file", 0755, 0666, 0, "may be written by any user"},
        {"another user's file", 0755, 0644, 65534, "belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only root can change a file's owner, so that case is reported and skipped for other
        // users.
        if (c.fileOwner != 0 && ::geteuid() != 0) {
            std::cout << "[  SKIPPED ] " << c.what << ": only root can give a file away\n";
            continue;
        }
        test::TempDir dir;
        const fs::path folder = dir / "lib";
        fs::create_directory(folder);
        const fs::path copy = folder / "libkestrix-passthru.so";
        // Each case gets a fresh copy in a new temporary folder, so modes set in one case never
        // carry into the next.
        fs::copy_file(kSimLibrary, copy);
        ASSERT_EQ(::chmod(copy.c_str(), c.fileMode), 0);
        if (c.fileOwner != 0) {
            ASSERT_EQ(::chown(copy.c_str(), c.fileOwner, c.fileOwner), 0);
        }
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        // Reached through a link from a sound folder: the folder that counts is the real one.
        const fs::path link = dir / "linked.so";
        // The link lives in the temporary folder, while the library lives in the folder under
        // test, so the check must follow the link to the real folder.
        fs::create_symlink(copy, link);

        // CheckTrusted answers an empty string when the path passes and otherwise gives the
        // reason, and that same text must become the instance's LoadError.
        const std::string why = platform::DynamicLibrary::CheckTrusted(link.string());
        notices_.clear();
        UseLibrary(link.string());
        {
            CManChannel channel;
            auto pass = CPassThru::Current();
            ASSERT_NE(pass, nullptr);
            if (*c.why == '\0') {
                EXPECT_EQ(why, "");
                EXPECT_TRUE(pass->IsLoaded()) << pass->LoadError();
                EXPECT_TRUE(notices_.empty());
            } else {
                EXPECT_NE(why.find(c.why), std::string::npos) << why;
                EXPECT_FALSE(pass->IsLoaded());
                EXPECT_EQ(pass->LoadError(), why);
                EXPECT_EQ(notices_.size(), 1u);
                // A refused library must not be mapped at all, since mapping it would already have
                // run its constructor.
                EXPECT_FALSE(IsMapped(copy.string())) << "its constructor ran";
            }
        }
        ::chmod(folder.c_str(), 0700);
    }
}

}  // namespace
}  // namespace kestrix
