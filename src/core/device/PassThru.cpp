#include "core/device/PassThru.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/platform/Settings.h"
#include "core/shell/ModulePath.h"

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

// Tells the user of a library that failed to load or was refused.
void Announce(const std::string& text) {
    CPassThru::LoadFailureHandler notify;
    {
        std::lock_guard<std::mutex> lock(Process().mutex);
        notify = Process().onLoadFailed;
    }
    if (notify) notify(text, CPassThru::kLoadFailedCaption);
}

// A text the library wrote into a buffer of ours, cut at its end and with anything that is not
// plain printable ASCII escaped, so that it can be shown and logged.
std::string LibraryText(const char* buffer, size_t capacity) {
    std::string out;
    for (size_t i = 0; i < capacity && buffer[i]; ++i) {
        const auto c = static_cast<unsigned char>(buffer[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            static const char kHex[] = "0123456789ABCDEF";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// What a PassThruOpen leaves in the upper half of an 8-byte identifier it was given: a library
// with the standard's 32-bit fields never touches it.
constexpr uint8_t kUntouched = 0xA5;

}  // namespace

void CPassThru::SetLoadFailureHandler(LoadFailureHandler handler) {
    std::lock_guard<std::mutex> lock(Process().mutex);
    Process().onLoadFailed = std::move(handler);
}

CPassThru::LibraryChoice CPassThru::ChooseLibrary() {
    platform::SettingsLookup lookup =
        platform::LookUpSetting(kSettingsFile, kLibraryKey, kLibraryEnv);
    LibraryChoice choice{lookup.setting.value, lookup.setting.source, std::move(lookup.passedOver)};
    if (choice.path.empty()) {
        std::string folder = LibraryFolderFor(platform::ProgramFolder());
        choice.path = folder.empty() ? std::string() : folder + kDefaultLibraryName;
        choice.source = "default";
    }
    return choice;
}

std::string CPassThru::LibraryPath() {
    return ChooseLibrary().path;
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

CPassThru::CPassThru(const std::string& libraryPath) : path_(libraryPath) {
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
    Announce(kLoadFailedText);
}

CPassThru::~CPassThru() = default;

std::string CPassThru::Refusal() const {
    std::lock_guard<std::mutex> lock(refusalMutex_);
    return refusal_;
}

void CPassThru::Refuse(const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(refusalMutex_);
        if (refused_.exchange(true)) return;
        refusal_ = why;
    }
    Announce(why);
}

j2534::Status CPassThru::Open(const char* deviceName, j2534::Id& deviceId) {
    if (!Usable()) return kNotLoaded;
    // The identifier is received into eight bytes: a library built with 64-bit fields writes
    // all of them, and is then told apart instead of writing past a 4-byte variable.
    alignas(8) uint8_t wide[8];
    std::memset(wide, kUntouched, sizeof wide);
    j2534::Status status = Entry<j2534::PassThruOpenFn>(j2534::kOpen)(
        const_cast<char*>(deviceName), reinterpret_cast<j2534::Id*>(wide));
    if (status != j2534::kNoError) return status;
    std::memcpy(&deviceId, wide, sizeof deviceId);
    bool wroteWide = false;
    for (size_t i = sizeof(j2534::Id); i < sizeof wide; ++i) wroteWide |= wide[i] != kUntouched;
    return CheckOpenedDevice(deviceId, wroteWide);
}

j2534::Status CPassThru::CheckOpenedDevice(j2534::Id deviceId, bool wroteWideId) {
    if (checked_.load() && !wroteWideId) return j2534::kNoError;
    const std::string library = LibraryText(path_.c_str(), path_.size());
    std::string why;
    if (wroteWideId) {
        why = "the pass-through library " + library +
              " uses 64-bit fields (built for LP64); Kestrix needs a library with the standard's "
              "32-bit fields";
    } else {
        // The standard gives each text 80 characters; the buffers are larger so that a library
        // that writes a little more does no harm, and the texts are cut at their ends.
        constexpr size_t kTextBuffer = 256;
        char firmware[kTextBuffer] = {}, dll[kTextBuffer] = {}, api[kTextBuffer] = {};
        j2534::Status status =
            Entry<j2534::PassThruReadVersionFn>(j2534::kReadVersion)(deviceId, firmware, dll, api);
        const std::string version = LibraryText(api, kTextBuffer - 1);
        if (status != j2534::kNoError)
            why = "the pass-through library " + library +
                  " does not report its API version (status " + std::to_string(status) + ")";
        else if (version != kApiVersion)
            why = "the pass-through library " + library + " reports J2534 API version \"" +
                  version + "\"; Kestrix needs " + kApiVersion;
    }
    if (why.empty()) {
        checked_ = true;
        return j2534::kNoError;
    }
    Entry<j2534::PassThruCloseFn>(j2534::kClose)(deviceId);
    Refuse(why);
    return kNotLoaded;
}

j2534::Status CPassThru::Close(j2534::Id deviceId) {
    if (!loaded_) return kNotLoaded;
    return Entry<j2534::PassThruCloseFn>(j2534::kClose)(deviceId);
}

j2534::Status CPassThru::Connect(j2534::Id deviceId, j2534::Id protocolId, uint32_t flags,
                                 uint32_t baudRate, j2534::Id& channelId) {
    if (!Usable()) return kNotLoaded;
    return Entry<j2534::PassThruConnectFn>(j2534::kConnect)(deviceId, protocolId, flags, baudRate,
                                                            &channelId);
}

j2534::Status CPassThru::ReadMsgs(j2534::Id channelId, j2534::PassThruMsg* msgs, uint32_t& count,
                                  uint32_t timeoutMs) {
    if (!Usable()) return kNotLoaded;
    return Entry<j2534::PassThruReadMsgsFn>(j2534::kReadMsgs)(channelId, msgs, &count, timeoutMs);
}

j2534::Status CPassThru::WriteMsgs(j2534::Id channelId, j2534::PassThruMsg* msgs, uint32_t& count,
                                   uint32_t timeoutMs) {
    if (!Usable()) return kNotLoaded;
    return Entry<j2534::PassThruWriteMsgsFn>(j2534::kWriteMsgs)(channelId, msgs, &count, timeoutMs);
}

j2534::Status CPassThru::StartMsgFilter(j2534::Id channelId, uint32_t filterType,
                                        j2534::PassThruMsg* mask, j2534::PassThruMsg* pattern,
                                        j2534::PassThruMsg* flowControl, j2534::Id& filterId) {
    if (!Usable()) return kNotLoaded;
    return Entry<j2534::PassThruStartMsgFilterFn>(j2534::kStartMsgFilter)(
        channelId, filterType, mask, pattern, flowControl, &filterId);
}

}  // namespace kestrix
