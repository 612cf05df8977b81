// KESTRIX_PASSTHRU_USB_IDS, the list of vendor:product ids that mark the interface as present.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/platform/PassThruPresence.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using kestrix::platform::PassThruPresence;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto ids = PassThruPresence::ParseUsbIds(text);
    size_t items = 1;
    for (char c : text) items += c == ',';
    if (ids.size() > items) std::abort();
    // What was read is read again the same from its plain form.
    std::string plain;
    for (const auto& id : ids) {
        char item[16];
        std::snprintf(item, sizeof item, "%s%04x:%04x", plain.empty() ? "" : ",", id.vendor,
                      id.product);
        plain += item;
    }
    if (PassThruPresence::ParseUsbIds(plain) != ids) std::abort();
    return 0;
}
