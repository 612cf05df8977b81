// The OBD handheld's device class behind a pass-through library whose messages the fuzzer
// writes: CManChannel::Receive (indications, sizes, statuses, counts) and the family's frame
// reception over it, under every new-generation operation, on virtual time. The library is a
// fuzz build of our own, loaded by the program's loader through dlopen. Byte 0 picks the
// operation, the rest is the library's script (see FuzzPassThru.cpp).
#include <dlfcn.h>

#include <cstdlib>

#include "core/device/OBDDev.h"
#include "support/NewGenOperations.h"
#include "support/VirtualTime.h"

namespace {

using ScriptFn = void (*)(const uint8_t*, size_t, void (*)(uint32_t));

// Held for the whole run, so the program's own load and unload of the library each time leave
// its script where the target put it.
ScriptFn Library() {
    static ScriptFn script = [] {
        setenv("KESTRIX_PASSTHRU_LIB", KESTRIX_FUZZ_PASSTHRU, 1);
        void* handle = dlopen(KESTRIX_FUZZ_PASSTHRU, RTLD_NOW);
        if (!handle) std::abort();
        return reinterpret_cast<ScriptFn>(dlsym(handle, "KestrixFuzzPassThruScript"));
    }();
    return script;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrix;
    if (size < 1) return 0;
    const ScriptFn script = Library();
    if (!script) std::abort();
    script(data + 1, size - 1, &fuzz::AdvanceVirtualTime);
    COBDDev dev;
    dev.SetUpdateKind(data[0] >> 4);
    if (!dev.OpenPort(0)) return 0;
    fuzz::RunNewGenOperation(dev, data[0]);
    dev.ClosePort();
    return 0;
}
