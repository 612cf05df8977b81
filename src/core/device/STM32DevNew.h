#pragma once

#include <array>
#include <chrono>
#include <vector>

#include "core/device/NewGenProtocol.h"
#include "core/device/UsbDevInterface.h"

namespace kestrix {

// Handhelds with the new-generation loader (protocol kind 1): length-prefixed frames with a
// 32-bit sum, one reply frame per command echoing it, images sent region by region.
//
// The programmer (CSTM32DevKora) speaks the same protocol; it derives from this class and
// changes only the rules that differ (Rules below and a few protected hooks).
class CSTM32DevNew : public CUsbDevInterface {
  public:
    CSTM32DevNew();
    ~CSTM32DevNew() override;

    // Takes a time stamp and reports its region table before erasing, checks the written image;
    // no upgrade mode and no restart after the upgrade.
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

    // The loader's commands that no upgrade uses. ReadIdTable fills the seven ID texts from
    // the 0x13 reply; ReadDataBlock (0x1B) and WriteDataBlock (0x26) move a data block;
    // ReadAuxInfo (0x12) fills a 32-byte buffer; SelectRegion (0x25) selects UpdateKind's region
    // (newgen::result codes).
    virtual bool ReadIdTable(std::array<std::string, 7>& texts);
    bool ReadDataBlock(uint8_t* buffer, uint32_t& length);
    bool WriteDataBlock(const uint8_t* data, uint32_t length);
    bool ReadAuxInfo(uint8_t* buffer);
    virtual int SelectRegion();

    // The new-generation matching of a reported model against a wanted name: equal ignoring
    // case, a wanted "PQ380" also served by a "PQ370", and a wanted "KORA" by any model
    // containing it (case-sensitive).
    static bool ModelMatches(const std::string& wantedName, const std::string& model);
    // The model in an identification text: up to the first "|" (or the buffer's end).
    static std::string ModelOf(const uint8_t* ident, size_t size);

    // The region an UpdateKind aims at: its number (1..7, 0 for a whole-file image) and the
    // base address from RegionTable (0 for a whole-file image).
    uint32_t RegionNumber() const;
    uint32_t RegionBase() const;

  protected:
    // Where the loader variants differ in queue clearing, pauses and time-outs.
    struct Rules {
        std::chrono::milliseconds nameReadPause;
        bool nameReadClearsEachAttempt;  // else once before the attempts
        bool eraseClearsQueues;
        std::chrono::milliseconds eraseTimeout;
        std::chrono::milliseconds blockTimeout;
        bool restartClearsQueues;
        bool waitReadyClearsQueues;
        std::chrono::milliseconds waitReadyPause;
        // The reply time-out of the commands that have no time-out of their own (the OBD
        // handheld's interface is slower to answer).
        std::chrono::milliseconds replyTimeout = newgen::kReplyTimeout;
        bool idTableHasId7 = true;
    };
    explicit CSTM32DevNew(const Rules& rules);
    // The new-generation loader's own rules, which the variants adjust.
    static Rules DefaultRules();

    // What FindDevice makes of the model a port's device reported.
    enum class Verdict { Match, TryNext, Stop };
    // Decides on `model` for `wantedName`; on a match also stores DevName.
    virtual Verdict JudgeModel(const std::string& wantedName, const std::string& model);
    // Called once a probed port is open, before identifying.
    virtual void OnProbePortOpened() {}
    // Called when the device on `port` answered with a model that is not the wanted one.
    virtual void OnOtherModel(int32_t port) {}

    // PortNumber := -1, opens `portNumber` and stores it on success.
    bool OpenNumbered(int portNumber);

    // Before each send and receive: a closed port is reconnected, except while FindDevice
    // itself is probing ports.
    void EnsureConnected() final;
    // Finds a closed port's device again: by the name matched last (re-enumeration after a
    // restart gives the handheld a new port).
    virtual void Reconnect();

  private:
    struct AttemptRules {
        int attempts = newgen::kAttempts;
        bool clearQueuesEachAttempt = false;
        bool cancelChecked = false;            // a cancel at the start of an attempt ends it
        uint8_t* zeroBeforeReceive = nullptr;  // its first 4 bytes zeroed before each receive
    };
    // Exchange results besides a reply length (> 0).
    static constexpr int kCancelled = 0;          // a primitive saw the cancel
    static constexpr int kFailed = -1;            // every attempt failed
    static constexpr int kCancelledAtStart = -2;  // seen at the start of an attempt

    // Runs the attempts of one command: the reply's length in reply_, or one of the above.
    int Exchange(const std::vector<uint8_t>& payload, std::chrono::milliseconds pause,
                 std::chrono::milliseconds timeout, const AttemptRules& rules);
    int Exchange(const std::vector<uint8_t>& payload, std::chrono::milliseconds pause,
                 std::chrono::milliseconds timeout);
    // Acknowledgement-only commands answered by a bool: IsAck, false when cancelled or failed.
    // IsAck of the reply just received; a refusal is noted as the exchange's fault.
    bool Acknowledged(int replyLength);
    bool AckExchange(const std::vector<uint8_t>& payload, std::chrono::milliseconds pause,
                     std::chrono::milliseconds timeout);
    // Results of commands answered by a status: newgen::result::kAccepted, `failed` when every
    // attempt failed, and the others for the other ways an exchange ends.
    struct Outcomes {
        int cancelledAtStart;
        int cancelled;
        int refused;
        int failed;
    };
    static constexpr Outcomes kEraseOutcomes{
        newgen::result::kEraseRefusedOrCancelled, newgen::result::kEraseRefusedOrCancelled,
        newgen::result::kEraseRefusedOrCancelled, newgen::result::kEraseNoReply};
    // Blocks, image check, region selection.
    static constexpr Outcomes kTransferOutcomes{
        newgen::result::kTransferCancelledAtStart, newgen::result::kTransferFailed,
        newgen::result::kTransferFailed, newgen::result::kTransferFailed};
    // Restart, wait for the loader, switch to the loader.
    static constexpr Outcomes kRestartOutcomes{
        newgen::result::kRestartCancelled, newgen::result::kRestartCancelled,
        newgen::result::kRestartFailed, newgen::result::kRestartFailed};
    int StatusExchange(const std::vector<uint8_t>& payload, std::chrono::milliseconds pause,
                       std::chrono::milliseconds timeout, const AttemptRules& rules,
                       const Outcomes& outcomes);
    // The name request with these waits and attempts (ReadDevName's results).
    int AskName(std::string& name, std::chrono::milliseconds pause,
                std::chrono::milliseconds timeout, int attempts);
    // Copies a data reply's bytes into a 32-byte buffer (ReadDevIdent, ReadAuxInfo).
    bool ReadSmallData(uint8_t command, uint8_t* buffer);
    uint32_t DataLength(int replyLength) const;

    Rules rules_;
    std::array<uint8_t, newgen::kReplyBufferSize> reply_{};
    bool finding_ = false;  // FindDevice is running: no reconnect from within it
};

}  // namespace kestrix
