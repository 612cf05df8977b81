/*
 * Puts an application in front of the new-generation loader. Until inLoader_ is set, Handle
 * answers identification and the two ways into the loader itself and refuses every other command;
 * after that, every frame goes unchanged to NewGenDevice.
 */
#include "ProgrammerDevice.h"

namespace kestrix::sim {

using namespace kestrix::newgen;

NewGenDevice::Options ProgrammerDevice::LoaderDefaults() {
    NewGenDevice::Options loader;
    loader.ident = "KORA002|1";
    return loader;
}

ProgrammerDevice::ProgrammerDevice(Options options, Faults faults)
    : NewGenDevice(std::move(options.loader), std::move(faults)),
      appIdent_(std::move(options.appIdent)),
      inLoader_(options.startInLoader) {}

void ProgrammerDevice::Reset() {
    NewGenDevice::Reset();
    // The wish left by SwitchToLoader takes effect here. It is cleared either way, so a later
    // Reset without a new SwitchToLoader leaves the mode as it is.
    if (loaderAfterReset_) inLoader_ = true;
    loaderAfterReset_ = false;
}

NewGenDevice::Answer ProgrammerDevice::Handle(uint8_t command, const uint8_t* args, size_t n) {
    if (inLoader_) return NewGenDevice::Handle(command, args, n);
    switch (command) {
        case kCmdReadIdent:
            return Data({appIdent_.begin(), appIdent_.end()});
        case kCmdSwitchToLoader:
            // Comes back from the re-enumeration as the loader.
            loaderAfterReset_ = true;
            return NewGenDevice::Handle(command, args, n);
        case kCmdRestart: {
            // Silent from now until the loader is up; whatever answers next is the loader.
            Answer a = NewGenDevice::Handle(command, args, n);
            // A refused restart leaves the application answering.
            if (a.status == kStatusAccepted) inLoader_ = true;
            return a;
        }
        default:
            return Refusal(kStatusUnknown);
    }
}

}  // namespace kestrix::sim
