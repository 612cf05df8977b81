#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "core/device/passthru/J2534.h"
#include "core/platform/DynamicLibrary.h"

namespace kestrix {

// Loads the pass-through library and forwards calls to its entry points.
//
// Which library: `KESTRIX_PASSTHRU_LIB` when set, otherwise "libkestrix-passthru.so" in the
// program folder of a portable folder, or in an installed program's private library folder
// (LibraryFolderFor: /usr/lib/kestrix/); the interface maker's library is put or linked there.
// Only an absolute path is ever loaded; a relative value of the variable is refused and counts
// as a failed load.
//
// A failed load (library missing, or one of the fifteen required names missing) is announced
// once per load attempt through the load-failure handler with the text "加载DLL失败！" and the
// caption "Information"; the desktop program shows it in a message box, the command line prints
// it. Every forwarding call then returns -1 without calling anything.
//
// One process-wide instance is shared by the channels (Acquire / Release). A channel keeps its
// own reference while it uses the library, so closing one channel never unloads the library
// under a call that another thread is still making.
class CPassThru {
  public:
    static constexpr const char* kLibraryEnv = "KESTRIX_PASSTHRU_LIB";
    static constexpr const char* kDefaultLibraryName = "libkestrix-passthru.so";
    static constexpr const char* kLoadFailedText = "加载DLL失败！";
    static constexpr const char* kLoadFailedCaption = "Information";
    static constexpr j2534::Status kNotLoaded = -1;

    using LoadFailureHandler =
        std::function<void(const std::string& text, const std::string& caption)>;
    // Replaces the handler told about failed loads; an empty one discards the notice.
    static void SetLoadFailureHandler(LoadFailureHandler handler);

    // The library this process loads: the environment's choice or the program folder's default.
    static std::string LibraryPath();

    // The process-wide instance, created (and the library loaded) when there is none.
    static std::shared_ptr<CPassThru> Acquire();
    // The process-wide instance, or none.
    static std::shared_ptr<CPassThru> Current();
    // Gives up the process-wide instance if it is still `instance`; the library is unloaded
    // once the last reference to it goes.
    static void Release(const std::shared_ptr<CPassThru>& instance);

    explicit CPassThru(const std::string& libraryPath = LibraryPath());
    virtual ~CPassThru();
    CPassThru(const CPassThru&) = delete;
    CPassThru& operator=(const CPassThru&) = delete;

    // True when the library is loaded with all fifteen required names.
    bool IsLoaded() const { return loaded_; }
    // Why the load failed, for the trace; empty after a good load.
    const std::string& LoadError() const { return loadError_; }

    j2534::Status Open(const char* deviceName, j2534::Id& deviceId);
    j2534::Status Close(j2534::Id deviceId);
    j2534::Status Connect(j2534::Id deviceId, j2534::Id protocolId, uint32_t flags,
                          uint32_t baudRate, j2534::Id& channelId);
    j2534::Status ReadMsgs(j2534::Id channelId, j2534::PassThruMsg* msgs, uint32_t& count,
                           uint32_t timeoutMs);
    j2534::Status WriteMsgs(j2534::Id channelId, j2534::PassThruMsg* msgs, uint32_t& count,
                            uint32_t timeoutMs);
    j2534::Status StartMsgFilter(j2534::Id channelId, uint32_t filterType, j2534::PassThruMsg* mask,
                                 j2534::PassThruMsg* pattern, j2534::PassThruMsg* flowControl,
                                 j2534::Id& filterId);

  private:
    template <typename Fn>
    Fn Entry(j2534::RequiredEntry which) const {
        return reinterpret_cast<Fn>(required_[which]);
    }

    platform::DynamicLibrary library_;
    std::array<void*, j2534::kRequiredCount> required_{};
    std::array<void*, j2534::kOptionalCount> optional_{};
    bool loaded_ = false;
    std::string loadError_;
};

}  // namespace kestrix
