#pragma once

#include <atomic>
#include <string>

#include "NewGenDevice.h"

namespace kestrix::sim {

// The programmer: it runs its application first, which identifies with a model without the
// programmer code and knows only identification and the two ways into its loader:
//  * SwitchToLoader: the application restarts into the loader as another USB device, so the
//    port goes away and comes back under the same COM name (DeviceLink::Reenumerate);
//  * RestartToLoader: the device restarts in place, stays on its port and is silent until its
//    loader is up (WaitLoaderReady's case).
// The loader is the new-generation loader, identifying with a model containing "KORA".
class ProgrammerDevice : public NewGenDevice {
  public:
    struct Options {
        std::string appIdent = "PRG500|1";
        NewGenDevice::Options loader = LoaderDefaults();
        bool startInLoader = false;
    };
    static NewGenDevice::Options LoaderDefaults();

    explicit ProgrammerDevice(Options options, Faults faults = {});

    void Reset() override;
    bool InLoader() const { return inLoader_.load(); }

  protected:
    Answer Handle(uint8_t command, const uint8_t* args, size_t n) override;

  private:
    std::string appIdent_;
    std::atomic<bool> inLoader_;
    bool loaderAfterReset_ = false;
};

}  // namespace kestrix::sim
