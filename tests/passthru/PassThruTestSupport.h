#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "SimPassThru.h"
#include "core/device/ManChannel.h"
#include "core/device/PassThru.h"

namespace kestrix::test {

inline const std::string kSimLibrary = KESTRIX_PASSTHRU_SIM_LIB;
inline const std::string kSimLp64Library = KESTRIX_PASSTHRU_SIM_LP64_LIB;
inline const std::string kIncompleteLibrary = KESTRIX_PASSTHRU_INCOMPLETE_LIB;

// True while `path` is mapped into this process (asked without loading it).
inline bool IsMapped(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

// Calls the loaded simulated library's PassThruIoctl, as a test bench talks to its instrument.
inline j2534::Status SimIoctl(j2534::Id ioctlId, void* input, void* output) {
    void* handle = dlopen(kSimLibrary.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return CPassThru::kNotLoaded;
    auto ioctl = reinterpret_cast<j2534::PassThruIoctlFn>(dlsym(handle, "PassThruIoctl"));
    j2534::Status status = ioctl ? ioctl(0, ioctlId, input, output) : CPassThru::kNotLoaded;
    dlclose(handle);
    return status;
}

// Points the program at a pass-through library and records the load notices it raises; puts
// the environment back afterwards.
class PassThruFixture : public ::testing::Test {
  protected:
    struct Notice {
        std::string text, caption;
    };

    void SetUp() override {
        UseLibrary(kSimLibrary);
        unsetenv(sim::kPassThruSimDeviceEnv);
        unsetenv(sim::kPassThruSimFaultsEnv);
        CPassThru::SetLoadFailureHandler(
            [this](const std::string& text, const std::string& caption) {
                notices_.push_back({text, caption});
            });
    }
    void TearDown() override {
        CPassThru::SetLoadFailureHandler({});
        unsetenv(CPassThru::kLibraryEnv);
        unsetenv(sim::kPassThruSimDeviceEnv);
        unsetenv(sim::kPassThruSimFaultsEnv);
        EXPECT_EQ(CPassThru::Current(), nullptr) << "a test left the library loaded";
    }
    static void UseLibrary(const std::string& path) {
        setenv(CPassThru::kLibraryEnv, path.c_str(), 1);
    }

    // A channel opened and connected as the OBD handheld's port does it.
    static std::unique_ptr<CManChannel> Connected(j2534::Id& connection) {
        auto channel = std::make_unique<CManChannel>();
        EXPECT_EQ(channel->Open(""), j2534::kNoError);
        EXPECT_EQ(channel->Connect(connection), j2534::kNoError);
        return channel;
    }

    // Sends `payload` and returns the status of receiving the next reply (into `reply`).
    static j2534::Status RoundTrip(CManChannel& channel, j2534::Id connection,
                                   const std::vector<uint8_t>& payload, uint32_t timeoutMs,
                                   std::vector<uint8_t>* reply = nullptr) {
        constexpr uint32_t kSendTimeoutMs = 2000;
        j2534::Status status =
            channel.Send(connection, payload.data(), payload.size(), kSendTimeoutMs);
        if (status != j2534::kNoError) return status;
        std::array<uint8_t, 64> buffer{};
        size_t length = 99;
        status = channel.Receive(connection, buffer.data(), buffer.size(), length, timeoutMs);
        if (reply) reply->assign(buffer.begin(), buffer.begin() + length);
        return status;
    }

    std::vector<Notice> notices_;
};

}  // namespace kestrix::test
