#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/device/passthru/J2534.h"
#include "core/platform/DynamicLibrary.h"

namespace kestrix {

// Loads the pass-through library and forwards calls to its entry points.
//
// Which library: `KESTRIX_PASSTHRU_LIB` when set, else the settings file's `library=`, otherwise
// "libkestrix-passthru.so" ("QBR77.dll" on Windows) in the program folder of a portable folder,
// or in an installed program's private library folder (LibraryFolderFor: /usr/lib/kestrix/);
// the interface maker's library is put or linked there. Only an absolute path is ever loaded; a
// relative value of the variable is refused and counts as a failed load.
//
// A failed load (library missing, or one of the fifteen required names missing) is announced
// once per load attempt through the load-failure handler with the text "加载DLL失败！" and the
// caption "Information"; the desktop program shows it in a message box, the command line prints
// it. Every forwarding call then returns -1 without calling anything.
//
// A library that loads may still be refused: one that writes 64-bit identifiers and records
// (built with the LP64 "unsigned long" of 64-bit Linux instead of the standard's 32-bit fields),
// or one that reports an API version other than the one our records follow. Both are seen at
// the first open of the device, before any call that passes a record: the device is closed
// again, the reason is announced once through the same handler, and every later call but Close
// returns -1. The channel refuses a library the same way when a read of one message answers
// with more than one.
//
// One process-wide instance is shared by the channels (Acquire / Release). A channel keeps its
// own reference while it uses the library, so closing one channel never unloads the library
// under a call that another thread is still making.
class CPassThru {
  public:
    static constexpr const char* kLibraryEnv = "KESTRIX_PASSTHRU_LIB";
    static constexpr const char* kDefaultLibraryName = platform::kPassThruLibraryFileName;
    static constexpr const char* kLoadFailedText = "加载DLL失败！";
    static constexpr const char* kLoadFailedCaption = "Information";
    static constexpr j2534::Status kNotLoaded = -1;
    // The API version whose records and calls this program follows.
    static constexpr const char* kApiVersion = "04.04";

    using LoadFailureHandler =
        std::function<void(const std::string& text, const std::string& caption)>;
    // Replaces the handler told about failed loads; an empty one discards the notice.
    static void SetLoadFailureHandler(LoadFailureHandler handler);

    // The library this process loads: `KESTRIX_PASSTHRU_LIB`, else `library=` of the settings
    // file "passthru.conf" (the user's, then /etc/kestrix's; see platform::LookUpSetting), else
    // the program folder's default.
    static std::string LibraryPath();
    // The same with where it came from ("default" for the program folder's), and the settings
    // files passed over on the way, for the diagnosis.
    struct LibraryChoice {
        std::string path;
        std::string source;
        std::vector<std::string> passedOver;
    };
    static LibraryChoice ChooseLibrary();
    static constexpr const char* kSettingsFile = "passthru.conf";
    static constexpr const char* kLibraryKey = "library";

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
    // Why the library was refused after it loaded; empty while it is not.
    std::string Refusal() const;
    // Refuses the library for the rest of its life in this process and announces `why` (the
    // first refusal only).
    void Refuse(const std::string& why);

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
    bool Usable() const { return loaded_ && !refused_.load(); }
    // After the first successful open: refuses a library whose layout or API version differs
    // from ours; kNoError when it is accepted.
    j2534::Status CheckOpenedDevice(j2534::Id deviceId, bool wroteWideId);

    template <typename Fn>
    Fn Entry(j2534::RequiredEntry which) const {
        return reinterpret_cast<Fn>(required_[which]);
    }

    platform::DynamicLibrary library_;
    std::array<void*, j2534::kRequiredCount> required_{};
    std::array<void*, j2534::kOptionalCount> optional_{};
    std::string path_;
    bool loaded_ = false;
    std::string loadError_;
    std::atomic<bool> refused_{false};
    std::atomic<bool> checked_{false};
    mutable std::mutex refusalMutex_;
    std::string refusal_;
};

}  // namespace kestrix
