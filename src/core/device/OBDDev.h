#pragma once

#include <memory>
#include <mutex>

#include "core/device/ManChannel.h"
#include "core/device/STM32DevNew.h"

namespace kestrix {

// Handhelds reached through the vehicle-communication interface (protocol kind 3): the
// new-generation loader's frames, one frame per ISO 15765 message over the pass-through
// channel. No serial port and no port scan; the port number given to OpenPort means nothing.
//
// ClosePort may come from another thread to break off an operation: the channel is dropped at
// once and destroyed (closing the interface and giving up the library) when the operation
// using it has returned, so it is never freed under a running call.
class COBDDev : public CSTM32DevNew {
  public:
    COBDDev();
    ~COBDDev() override;

    int FindDevice(std::string wantedName) override;
    bool OpenPort(int portNumber) override;
    bool ClosePort() override;
    bool IsPortOpen() override;

  protected:
    int SendBytes(const uint8_t* data, uint32_t length) override;
    int ReceiveFrame(uint8_t* buffer, uint8_t expectedCommand, uint32_t timeoutMs) override;
    // The channel is opened explicitly; there is nothing to reconnect.
    void Reconnect() override {}
    capture::PortTap& Tap() override { return tap_; }

  private:
    static Rules ObdRules();
    std::shared_ptr<CManChannel> Channel() const;

    mutable std::mutex mutex_;
    std::shared_ptr<CManChannel> channel_;
    j2534::Id connection_ = 0;
    bool open_ = false;
    uint64_t closes_ = 0;  // ClosePort calls so far: an open that a close overtook is dropped
    capture::PortTap tap_{"obd"};
};

}  // namespace kestrix
