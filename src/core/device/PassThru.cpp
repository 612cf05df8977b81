#include "core/device/PassThru.h"

#include "core/shell/ModulePath.h"

#include <cstdlib>
#include <mutex>
#include <utility>

namespace kestrix {

namespace {

// The process-wide pieces: the shared instance and who hears about failed loads.
struct PassThruProcess {
    std::mutex creating;  // held while a load runs, so two channels never load twice
    std::mutex mutex;
    std::shared_ptr<CPassThru> instance;
    CPassThru::LoadFailureHandler onLoadFailed;
};

PassThruProcess& Process() {
    static PassThruProcess process;
    return process;
}

}  // namespace

void CPassThru::SetLoadFailureHandler(LoadFailureHandler handler) {
    std::lock_guard<std::mutex> lock(Process().mutex);
    Process().onLoadFailed = std::move(handler);
}

std::string CPassThru::LibraryPath() {
    if (const char* configured = std::getenv(kLibraryEnv); configured && *configured)
        return configured;
    std::string folder = LibraryFolderFor(platform::ProgramFolder());
    return folder.empty() ? std::string() : folder + kDefaultLibraryName;
}

std::shared_ptr<CPassThru> CPassThru::Acquire() {
    PassThruProcess& process = Process();
    std::lock_guard<std::mutex> creating(process.creating);
    {
        std::lock_guard<std::mutex> lock(process.mutex);
        if (process.instance) return process.instance;
    }
    // Loaded outside the state lock: the failure notice may wait on a user reading a message box.
    auto created = std::make_shared<CPassThru>();
    std::lock_guard<std::mutex> lock(process.mutex);
    process.instance = created;
    return created;
}

std::shared_ptr<CPassThru> CPassThru::Current() {
    std::lock_guard<std::mutex> lock(Process().mutex);
    return Process().instance;
}

void CPassThru::Release(const std::shared_ptr<CPassThru>& instance) {
    std::shared_ptr<CPassThru> released;
    {
        std::lock_guard<std::mutex> lock(Process().mutex);
        if (instance && Process().instance == instance) released = std::move(Process().instance);
    }
    // `released` goes here, outside the lock; the caller still holds its own reference.
}

CPassThru::CPassThru(const std::string& libraryPath) {
    if (!library_.Open(libraryPath)) {
        loadError_ = library_.Error();
    } else {
        size_t resolved = 0;
        for (; resolved < j2534::kRequiredCount; ++resolved) {
            required_[resolved] = library_.Symbol(j2534::kRequiredNames[resolved]);
            if (!required_[resolved]) break;
        }
        if (resolved == j2534::kRequiredCount) {
            for (size_t i = 0; i < j2534::kOptionalCount; ++i)
                optional_[i] = library_.Symbol(j2534::kOptionalNames[i]);
            loaded_ = true;
        } else {
            loadError_ = "'" + libraryPath + "' lacks " + j2534::kRequiredNames[resolved];
        }
    }
    if (loaded_) return;
    LoadFailureHandler notify;
    {
        std::lock_guard<std::mutex> lock(Process().mutex);
        notify = Process().onLoadFailed;
    }
    if (notify) notify(kLoadFailedText, kLoadFailedCaption);
}

CPassThru::~CPassThru() = default;

j2534::Status CPassThru::Open(const char* deviceName, j2534::Id& deviceId) {
    if (!loaded_) return kNotLoaded;
    return Entry<j2534::PassThruOpenFn>(j2534::kOpen)(const_cast<char*>(deviceName), &deviceId);
}

j2534::Status CPassThru::Close(j2534::Id deviceId) {
    if (!loaded_) return kNotLoaded;
    return Entry<j2534::PassThruCloseFn>(j2534::kClose)(deviceId);
}

j2534::Status CPassThru::Connect(j2534::Id deviceId, j2534::Id protocolId, uint32_t flags,
                                 uint32_t baudRate, j2534::Id& channelId) {
    if (!loaded_) return kNotLoaded;
    return Entry<j2534::PassThruConnectFn>(j2534::kConnect)(deviceId, protocolId, flags, baudRate,
                                                            &channelId);
}

j2534::Status CPassThru::ReadMsgs(j2534::Id channelId, j2534::PassThruMsg* msgs, uint32_t& count,
                                  uint32_t timeoutMs) {
    if (!loaded_) return kNotLoaded;
    return Entry<j2534::PassThruReadMsgsFn>(j2534::kReadMsgs)(channelId, msgs, &count, timeoutMs);
}

j2534::Status CPassThru::WriteMsgs(j2534::Id channelId, j2534::PassThruMsg* msgs, uint32_t& count,
                                   uint32_t timeoutMs) {
    if (!loaded_) return kNotLoaded;
    return Entry<j2534::PassThruWriteMsgsFn>(j2534::kWriteMsgs)(channelId, msgs, &count, timeoutMs);
}

j2534::Status CPassThru::StartMsgFilter(j2534::Id channelId, uint32_t filterType,
                                        j2534::PassThruMsg* mask, j2534::PassThruMsg* pattern,
                                        j2534::PassThruMsg* flowControl, j2534::Id& filterId) {
    if (!loaded_) return kNotLoaded;
    return Entry<j2534::PassThruStartMsgFilterFn>(j2534::kStartMsgFilter)(
        channelId, filterType, mask, pattern, flowControl, &filterId);
}

}  // namespace kestrix
