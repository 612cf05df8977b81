#pragma once

#include "core/device/ReplyFraming.h"
#include "core/device/UsbDevInterface.h"

namespace kestrix {

// Handhelds with the first-generation loader (protocol kind 0): short command frames, fixed
// 6-byte status replies, the image written as header + data packet per block.
class CSTM32Dev : public CUsbDevInterface {
  public:
    CSTM32Dev() { Port.Tap().SetFamily("firstgen"); }
    // Names itself, has an upgrade mode, erases, writes and ends; no time stamp, region table,
    // image check or restart.
    DeviceCapabilities Capabilities() const override;

    int FindDevice(std::string wantedName) override;
    bool OpenPort(int portNumber) override;
    int ReadDevName(std::string& name) override;
    int ReadDevNameWithin(std::string& name, uint32_t replyWindowMs) override;
    bool ReadDevIdent(uint8_t* buffer) override;
    int EnterUpgradeMode() override;
    int EraseFlash() override;
    int WriteFlashBlock(const uint8_t* image, uint32_t blockLength, uint32_t offset,
                        uint32_t blockIndex) override;
    bool EndUpgrade() override;
    bool ClosePort() override;
    bool IsPortOpen() override;
    bool SendTimeStamp() override;
    bool ReadRegionTable(uint8_t* table) override;
    int CheckImage(const uint8_t* image, uint32_t length) override;
    int RestartToLoader(uint32_t delayMs) override;
    int WaitLoaderReady() override;
    int SwitchToLoader() override;
    void SetUnlockPatterns(const firstgen::UnlockPatterns& patterns) override {
        unlock_ = patterns;
    }

    // The loader's data commands, which no upgrade uses: 0xCE reads a block (the reply
    // B4 96 E0, no data, comes back with its first four bytes zeroed), 0xCF writes one.
    bool ReadDataBlock(uint8_t* buffer, uint32_t& length);
    bool WriteDataBlock(const uint8_t* data, uint32_t length);

  private:
    firstgen::UnlockPatterns unlock_;

    // Gathers one reply into `reader` within `timeoutMs`: the count gathered (an incomplete
    // reply counts, so the caller rejects it as short), -1 when nothing came, 0 cancelled.
    // With `quietEndsMs`, a reply that has begun is also whole once the line stays quiet that
    // long; with `trailingCheck`, bytes that follow a whole reply closely are gathered too, so
    // the reply shows as too long.
    int ReceiveReply(FirstGenReplyReader& reader, uint32_t timeoutMs, uint32_t quietEndsMs,
                     bool trailingCheck);
    // A 6-byte status reply.
    int ReceiveStatus(FirstGenReplyReader& reader, uint32_t timeoutMs);
    // A reply that was not the status asked for: its status byte, or bytes that are no reply.
    void NoteRefusal(const FirstGenReplyReader& reply);
    // Before a frame is sent again: waits until the line is quiet, discarding what arrives;
    // false when cancelled.
    bool DrainUntilQuiet();
    // 0xC9: name_result::kRead with the bytes in `buffer`, or ReadDevName's failures.
    int ExchangeName(uint8_t* buffer, int& count, int attempts, uint32_t pauseMs,
                     uint32_t timeoutMs);
    int ReadName(std::string& name, int attempts, uint32_t pauseMs, uint32_t timeoutMs);
    // 0xC0 / 0xC2: firstgen::result::kDone on the expected status, else kFailed or kCancelled.
    int StatusCommand(const uint8_t* frame, uint32_t frameLength, uint8_t status,
                      uint32_t timeoutMs, bool pauseAfterRefusal);
};

}  // namespace kestrix
