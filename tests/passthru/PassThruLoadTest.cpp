#include <gtest/gtest.h>

#include <array>
#include <string>

#include "PassThruTestSupport.h"
#include "core/device/ManChannel.h"
#include "core/platform/DynamicLibrary.h"

namespace kestrix {
namespace {

using test::IsMapped;
using test::kIncompleteLibrary;
using test::kSimLibrary;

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
    EXPECT_EQ(pass.StartMsgFilter(1, j2534::kFlowControlFilter, &msg, &msg, &msg, id), -1);
}

TEST_F(PassThruLoadTest, LibraryLackingARequiredNameIsRefusedWithOneNotice) {
    UseLibrary(kIncompleteLibrary);
    {
        CManChannel channel;
        ASSERT_EQ(notices_.size(), 1u);
        EXPECT_EQ(notices_[0].text, "加载DLL失败！");
        EXPECT_EQ(notices_[0].caption, "Information");

        auto pass = CPassThru::Current();
        ASSERT_NE(pass, nullptr);
        EXPECT_FALSE(pass->IsLoaded());
        // Resolution stops at the first missing name.
        EXPECT_NE(pass->LoadError().find("PassThruStartMsgFilter"), std::string::npos)
            << pass->LoadError();
        ExpectEveryCallRefused(*pass);
        pass.reset();

        j2534::Id connection = 0;
        std::array<uint8_t, 8> buffer{};
        size_t length = 0;
        EXPECT_EQ(channel.Open(""), -1);
        EXPECT_EQ(channel.Connect(connection), -1);
        EXPECT_EQ(channel.Send(connection, buffer.data(), 4, 100), -1);
        EXPECT_EQ(channel.Receive(connection, buffer.data(), buffer.size(), length, 100), -1);
        EXPECT_EQ(notices_.size(), 1u) << "one notice per load attempt, not per call";
    }
    EXPECT_FALSE(IsMapped(kIncompleteLibrary));
    // The next channel tries again, and says so again.
    CManChannel next;
    EXPECT_EQ(notices_.size(), 2u);
    next.Close();
}

TEST_F(PassThruLoadTest, LibraryThatCannotBeLoadedIsRefusedWithOneNotice) {
    for (const std::string& path :
         {std::string("/nonexistent/libkestrix-passthru.so"), std::string("relative/libsim.so"),
          std::string("libkestrix-passthru-sim.so")}) {
        SCOPED_TRACE(path);
        notices_.clear();
        UseLibrary(path);
        CPassThru pass(CPassThru::LibraryPath());
        EXPECT_FALSE(pass.IsLoaded());
        EXPECT_EQ(notices_.size(), 1u);
        ExpectEveryCallRefused(pass);
    }
}

TEST_F(PassThruLoadTest, CompleteLibraryLoadsSilently) {
    CPassThru pass(kSimLibrary);
    EXPECT_TRUE(pass.IsLoaded()) << pass.LoadError();
    EXPECT_TRUE(notices_.empty());
}

TEST_F(PassThruLoadTest, DefaultLibraryIsInTheProgramFolder) {
    unsetenv(CPassThru::kLibraryEnv);
    std::string folder = platform::ProgramFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.front(), '/');
    EXPECT_EQ(folder.back(), '/');
    EXPECT_EQ(CPassThru::LibraryPath(), folder + "libkestrix-passthru.so");
}

TEST(DynamicLibraryTest, LoadsByAbsolutePathOnly) {
    platform::DynamicLibrary library;
    EXPECT_FALSE(library.Open("libkestrix-passthru-sim.so"));
    EXPECT_NE(library.Error().find("not absolute"), std::string::npos);
    EXPECT_FALSE(library.Open("./libkestrix-passthru-sim.so"));
    EXPECT_FALSE(library.IsOpen());

    ASSERT_TRUE(library.Open(kSimLibrary)) << library.Error();
    EXPECT_NE(library.Symbol("PassThruOpen"), nullptr);
    EXPECT_EQ(library.Symbol("PassThruNoSuchEntry"), nullptr);
    // Nothing but the entry points leaks out of the library.
    EXPECT_EQ(library.Symbol("_ZN7kestrix3sim6Faults5ParseERKNSt7__cxx1112basic_stringIcSt11char_"
                             "traitsIcESaIcEEERS1_PS7_"),
              nullptr);

    platform::DynamicLibrary moved = std::move(library);
    EXPECT_FALSE(library.IsOpen());
    EXPECT_TRUE(moved.IsOpen());
    moved.Close();
    EXPECT_FALSE(IsMapped(kSimLibrary));
}

}  // namespace
}  // namespace kestrix
