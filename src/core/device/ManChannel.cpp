/*
 * Wraps the pass-through library for one ISO 15765 connection. Open reuses an interface already
 * open under the same name. Connect joins the channel on the stored device id and starts its
 * flow-control filter, so Open must come first. Send and Receive move whole messages that begin
 * with a four-byte CAN id. Close ends the interface and lets go of the shared library handle.
 */
#include "core/device/ManChannel.h"

#include <array>
#include <cstring>
#include <string>

namespace kestrix {

namespace {

// The message's data is the four-byte CAN id followed by `length` payload bytes. The filter
// messages pass no payload, so the copy is skipped for zero. Send checks the length against
// kMaxPayload first, so DataSize stays within the record.
j2534::PassThruMsg MakeMessage(const uint8_t* canId, const uint8_t* payload, size_t length) {
    j2534::PassThruMsg msg{};
    msg.ProtocolID = j2534::kProtocolIso15765;
    msg.TxFlags = CManChannel::kTxFlags;
    std::memcpy(msg.Data, canId, CManChannel::kCanIdSize);
    if (length) std::memcpy(msg.Data + CManChannel::kCanIdSize, payload, length);
    msg.DataSize = static_cast<uint32_t>(CManChannel::kCanIdSize + length);
    return msg;
}

}  // namespace

CManChannel::CManChannel() : passThru_(CPassThru::Acquire()) {}

CManChannel::~CManChannel() {
    Close();
}

j2534::Status CManChannel::Open(const std::string& deviceName) {
    // Opening the same name again while open succeeds without calling the library.
    if (deviceId_ != kNoDevice && deviceName == deviceName_) return j2534::kNoError;
    if (!passThru_) return CPassThru::kNotLoaded;
    j2534::Id id = kNoDevice;
    // An empty name is passed as null, which lets the library choose the interface.
    j2534::Status status = passThru_->Open(deviceName.empty() ? nullptr : deviceName.c_str(), id);
    if (status == j2534::kNoError) {
        deviceId_ = id;
        deviceName_ = deviceName;
    }
    return status;
}

j2534::Status CManChannel::Connect(j2534::Id& connection) {
    connection = 0;
    if (!passThru_) return CPassThru::kNotLoaded;
    if (passThru_->Connect(deviceId_, j2534::kProtocolIso15765, kConnectFlags, kBaudRate,
                           connection) != j2534::kNoError)
        return -1;
    // Each filter record holds a bare CAN id with no payload; flow-control frames go out under our
    // id, kTxCanId.
    j2534::PassThruMsg mask = MakeMessage(kFilterMask, nullptr, 0);
    j2534::PassThruMsg pattern = MakeMessage(kRxCanId, nullptr, 0);
    j2534::PassThruMsg flowControl = MakeMessage(kTxCanId, nullptr, 0);
    j2534::Id filterId = 0;
    return passThru_->StartMsgFilter(connection, j2534::kFlowControlFilter, &mask, &pattern,
                                     &flowControl, filterId);
}

j2534::Status CManChannel::Send(j2534::Id connection, const uint8_t* payload, size_t length,
                                uint32_t timeoutMs) {
    if (!passThru_) return CPassThru::kNotLoaded;
    if (length > kMaxPayload || (length && !payload)) return j2534::kErrInvalidMsg;
    j2534::PassThruMsg msg = MakeMessage(kTxCanId, payload, length);
    // WriteMsgs takes the count in and may change it, so it needs its own variable holding one
    // message.
    uint32_t count = 1;
    return passThru_->WriteMsgs(connection, &msg, count, timeoutMs);
}

bool CManChannel::IsIndication(const j2534::PassThruMsg& msg) {
    return (msg.RxStatus & (j2534::kRxTxIndication | j2534::kRxFirstFrame)) != 0;
}

j2534::Status CManChannel::TakePayload(const j2534::PassThruMsg& msg, uint8_t* buffer,
                                       size_t capacity, size_t& length) {
    length = 0;
    // The record comes from the library: its size is checked before anything is copied.
    if (msg.DataSize < kCanIdSize || msg.DataSize > j2534::kMaxDataSize)
        return j2534::kErrInvalidMsg;
    size_t size = msg.DataSize - kCanIdSize;
    if (size > capacity) return j2534::kErrExceededLimit;
    if (size) std::memcpy(buffer, msg.Data + kCanIdSize, size);
    length = size;
    return j2534::kNoError;
}

j2534::Status CManChannel::Receive(j2534::Id connection, uint8_t* buffer, size_t capacity,
                                   size_t& length, uint32_t timeoutMs) {
    length = 0;
    if (!passThru_) return CPassThru::kNotLoaded;
    // One message is asked for; a second record stands behind it so that a library that
    // answers with more than it was asked for writes into our spare, not past our buffer, and
    // is then refused.
    std::array<j2534::PassThruMsg, 2> msgs{};
    // Indications are skipped until a real message, an error or an empty answer arrives. Each read
    // may wait up to timeoutMs, so the whole call can take longer.
    for (;;) {
        uint32_t count = 1;
        j2534::Status status = passThru_->ReadMsgs(connection, msgs.data(), count, timeoutMs);
        if (status != j2534::kNoError) return status;
        if (count > 1) {
            passThru_->Refuse("the pass-through library answered a read of one message with " +
                              std::to_string(count) + " messages");
            return CPassThru::kNotLoaded;
        }
        // A library that answers "no error" without a message has nothing for us.
        if (count == 0) return j2534::kErrBufferEmpty;
        if (IsIndication(msgs[0])) continue;
        break;
    }
    return TakePayload(msgs[0], buffer, capacity, length);
}

j2534::Status CManChannel::Close() {
    // With no device open, the result is kErrInvalidDeviceId, but the library handle is still
    // released. Resetting deviceId_ means a second Close, such as the destructor's, closes
    // nothing.
    j2534::Status status = j2534::kErrInvalidDeviceId;
    if (deviceId_ != kNoDevice) {
        status = passThru_ ? passThru_->Close(deviceId_) : CPassThru::kNotLoaded;
        deviceId_ = kNoDevice;
        deviceName_.clear();
    }
    // After this, passThru_ is null, so every later Open, Connect, Send or Receive on this object
    // returns kNotLoaded.
    CPassThru::Release(passThru_);
    passThru_.reset();
    return status;
}

}  // namespace kestrix
