/*
 * Builds the keys that name a handheld across pluggings: KeyWord makes each part one word, and
 * UsbKeyOf and PortMapKeyOf join the parts into the forms the header lists.
 */
#include "core/platform/UsbIdentity.h"

namespace kestrix::platform {

std::string KeyWord(std::string text) {
    for (char& c : text)
        if (c <= ' ' || c > '~') c = '_';
    return text;
}

std::string UsbKeyOf(const std::string& vendor, const std::string& product,
                     const std::string& serial, const std::string& place) {
    const std::string ids = "usb:" + KeyWord(vendor) + ":" + KeyWord(product);
    // An empty serial counts as none: vendor 1a2b, product 00c4 and place 1-2 give
    // usb:1a2b:00c4@1-2.
    if (!serial.empty()) return ids + ":sn:" + KeyWord(serial);
    return ids + "@" + KeyWord(place);
}

std::string PortMapKeyOf(const PortMap::Entry& entry) {
    const char* group = entry.group == PortMap::Group::Cdc ? "cdc" : "vcp";
    return std::string("map:") + group + ":" + entry.comName;
}

}  // namespace kestrix::platform
