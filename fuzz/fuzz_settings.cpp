// The settings files a site or a user writes by hand, passthru.conf and kestrix.conf, each read
// by every reader the program has: the pass-through library's choice
// (CPassThru::ChooseLibrary), the interface's presence ids and classes
// (PassThruPresence::FromEnvironment), the history's switch and shared address
// (HistoryTurnedOff, HistoryUrl, then PostgresStore::ForAddress and Shown as the address is
// read and shown, without connecting), and the capture folder (RunCapture::Folder). The first
// input byte's low bit picks which file carries the rest (the other one empty), so a key meant
// for one file found in the other is read too; the file is the user's own (0600), under a
// private $XDG_CONFIG_HOME.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/capture/RunCapture.h"
#include "core/device/PassThru.h"
#include "core/history/HistoryRecorder.h"
#include "core/history/PostgresStore.h"
#include "core/platform/PassThruPresence.h"
#include "core/platform/PortMap.h"
#include "core/platform/Settings.h"
#include "support/FakeRoot.h"

namespace {

using namespace kestrix;

void Check(bool condition) {
    if (!condition) std::abort();
}

const fuzz::FakeRoot& Root() {
    static const fuzz::FakeRoot root;
    static const bool once = [] {
        // The variables win over the files: none may be set while the files are read.
        for (const char* name : {CPassThru::kLibraryEnv, platform::PassThruPresence::kUsbIdsEnv,
                                 platform::PassThruPresence::kInterfaceClassEnv,
                                 history::kEnabledEnv, history::kUrlEnv, capture::kFolderEnv})
            unsetenv(name);
        setenv("XDG_CONFIG_HOME", (root.path() / "config").c_str(), 1);
        // The interface's marker is looked for in a port map of the fuzzer's own.
        platform::PortMap::SetCurrent((root.path() / "sys").string(),
                                      (root.path() / "ports").string());
        return true;
    }();
    (void)once;
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const fuzz::FakeRoot& root = Root();
    root.Clear();
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool passThruFile = (data[0] & 1) == 0;
    root.Write("config/kestrix/passthru.conf", passThruFile ? text : std::string_view());
    root.Write("config/kestrix/kestrix.conf", passThruFile ? std::string_view() : text);
    ::chmod((root.path() / "config/kestrix/passthru.conf").c_str(), 0600);
    ::chmod((root.path() / "config/kestrix/kestrix.conf").c_str(), 0600);

    const CPassThru::LibraryChoice library = CPassThru::ChooseLibrary();
    Check(!library.source.empty());
    const platform::PassThruPresence presence = platform::PassThruPresence::FromEnvironment();
    (void)presence;

    (void)history::HistoryTurnedOff();
    const std::string url = history::HistoryUrl();
    if (!url.empty()) {
        history::StoreError error;
        // Read, never connected: the address is only parsed.
        (void)history::PostgresStore::ForAddress(url, &error);
        const std::string shown = history::PostgresStore::Shown(url);
        Check(!shown.empty());
    }
    (void)capture::RunCapture::Folder();
    return 0;
}
