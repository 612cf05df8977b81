#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/device/PassThru.h"

namespace kestrix {

// One connection to the vehicle-communication interface: an ISO 15765 channel at 500 kbit/s
// with one flow-control filter, carrying whole messages to CAN id 0x5A and from 0xA5.
//
// Construction takes the process-wide `CPassThru` (loading the library when none is loaded);
// `Close` gives it up again, so the library is unloaded when the last channel closes.
class CManChannel {
  public:
    static constexpr j2534::Id kNoDevice = 0xFFFFFFFF;
    static constexpr uint32_t kBaudRate = 500000;
    static constexpr uint32_t kConnectFlags = 0;
    static constexpr uint32_t kTxFlags = 0;
    static constexpr size_t kCanIdSize = 4;
    // CAN identifiers, most significant byte first: ours, the handheld's, and the filter mask.
    static constexpr uint8_t kTxCanId[kCanIdSize] = {0x00, 0x00, 0x00, 0x5A};
    static constexpr uint8_t kRxCanId[kCanIdSize] = {0x00, 0x00, 0x00, 0xA5};
    static constexpr uint8_t kFilterMask[kCanIdSize] = {0xFF, 0xFF, 0xFF, 0x5A};
    static constexpr size_t kMaxPayload = j2534::kMaxDataSize - kCanIdSize;

    CManChannel();
    virtual ~CManChannel();
    CManChannel(const CManChannel&) = delete;
    CManChannel& operator=(const CManChannel&) = delete;

    // Opens the interface (an empty name lets the library choose); 0 when open.
    j2534::Status Open(const std::string& deviceName);
    // Connects the ISO 15765 channel and starts its flow-control filter; 0 or a library
    // status, -1 when the connect itself failed.
    j2534::Status Connect(j2534::Id& connection);
    // Sends one message: our CAN id, then `payload`. A payload longer than one message can
    // carry is refused with j2534::kErrInvalidMsg.
    j2534::Status Send(j2534::Id connection, const uint8_t* payload, size_t length,
                       uint32_t timeoutMs);
    // Takes the next message from the handheld, skipping transmit and first-frame
    // indications, and copies its data after the CAN id to `buffer`. A message too large for
    // `capacity` is refused with j2534::kErrExceededLimit, one too short to hold a CAN id with
    // j2534::kErrInvalidMsg.
    j2534::Status Receive(j2534::Id connection, uint8_t* buffer, size_t capacity, size_t& length,
                          uint32_t timeoutMs);
    // A transmit or first-frame indication, which Receive skips.
    static bool IsIndication(const j2534::PassThruMsg& msg);
    // Copies a received message's data after the CAN id to `buffer` (Receive's last step).
    static j2534::Status TakePayload(const j2534::PassThruMsg& msg, uint8_t* buffer,
                                     size_t capacity, size_t& length);
    // Closes the interface (j2534::kErrInvalidDeviceId when none is open) and gives up the
    // library either way.
    j2534::Status Close();

  private:
    std::string deviceName_;
    j2534::Id deviceId_ = kNoDevice;
    std::shared_ptr<CPassThru> passThru_;
};

}  // namespace kestrix
