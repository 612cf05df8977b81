#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/device/CancelToken.h"
#include "core/device/ComPort.h"
#include "core/device/DeviceKinds.h"
#include "core/device/DeviceResults.h"
#include "core/device/FirstGenProtocol.h"

namespace kestrix {

// One entry of the region table a new-generation loader reports: bytes 0..3 are the region's
// base address (little-endian); the rest is kept as sent.
constexpr size_t kRegionRecordSize = 12;
constexpr size_t kRegionCount = 7;
constexpr size_t kRegionTableSize = kRegionRecordSize * kRegionCount;  // 84

// What a family's loader does in an upgrade, so that the upgrade sequence asks the device
// instead of knowing its family. Steps left out are not asked for at all.
struct DeviceCapabilities {
    // Identification (ReadDevIdent) gives the product's name, checked before anything changes.
    bool reportsName = false;
    // The loader must be put into upgrade mode (EnterUpgradeMode, with the product's unlock
    // patterns) before it erases.
    bool upgradeMode = false;
    // The loader takes the PC's time (SendTimeStamp) before an upgrade.
    bool timeStamp = false;
    // The loader reports its region table (ReadRegionTable) before erasing.
    bool regionTable = false;
    // The erase takes seconds rather than half a minute (the wait shown says so).
    bool quickErase = false;
    // The loader checks the written image (CheckImage) before the upgrade ends.
    bool imageCheck = false;
    // After the upgrade the device is restarted into its loader (RestartToLoader).
    bool restartAfterUpgrade = false;
    // EraseFlash's result for an erase the loader finished, in the family's codes.
    int eraseDone = 0;
    // CheckImage's results that pass, in the family's codes: the loader accepted the image, or
    // (the programmer's) it holds that image already.
    std::array<int, 2> checkPassed{0, 0};

    bool Erased(int eraseResult) const { return eraseResult == eraseDone; }
    bool CheckPassed(int checkResult) const {
        return checkResult == checkPassed[0] || checkResult == checkPassed[1];
    }
};

// What the handheld did in the last exchange that failed: the cause a run tells beside its
// status text.
enum class LinkFault : uint8_t {
    None,
    Silent,    // nothing (or not a whole reply) came back within the time-out
    Refused,   // the loader answered with a status other than the one asked for (`status`)
    Garbled,   // bytes came back that are not an answer to the command
    PortGone,  // the port hung up, was closed under the exchange, or took no bytes to send
};
struct ExchangeFault {
    LinkFault fault = LinkFault::None;
    int status = -1;  // the status byte the loader answered with (Refused), else -1
    bool operator==(const ExchangeFault&) const = default;
};

// Hears of an exchange tried again, as the next attempt begins (on the driving thread): why the
// last attempt failed, and which attempt of how many comes now (2 of 3, ...).
class RetryObserver {
  public:
    virtual ~RetryObserver() = default;
    virtual void OnRetry(const ExchangeFault& why, int attempt, int attempts) = 0;
};

// The device object every upgrade workflow drives. One worker thread drives it at a time;
// another thread only cancels the token in `CancelRequested` or calls ClosePort (and
// IsPortOpen) to break off an operation. The creator gives it the run's token before any
// thread drives it or can reach it; the object only reads that token, and nothing it does (an
// open, a search, a reconnect, the end of an upgrade) lowers it.
// Results keep the codes of each family, named in DeviceResults.h; what a family takes part in
// during an upgrade is its Capabilities, so callers need not know which family they hold. The
// commands no upgrade uses (ID table, data blocks, auxiliary info, region selection) belong to
// the families that have them.
class CUsbDevInterface {
  public:
    CUsbDevInterface();
    virtual ~CUsbDevInterface();
    CUsbDevInterface(const CUsbDevInterface&) = delete;
    CUsbDevInterface& operator=(const CUsbDevInterface&) = delete;

    // What the family's loader does in an upgrade.
    virtual DeviceCapabilities Capabilities() const = 0;

    // Finds the wanted device (find_result): found with the port left open, nothing answered,
    // or a device answered that is another model.
    virtual int FindDevice(std::string wantedName) = 0;
    virtual bool OpenPort(int portNumber);
    // name_result::kRead with the device's name; anything else fails, in the family's codes.
    virtual int ReadDevName(std::string& name);
    // One name request, not repeated, its reply awaited at most `replyWindowMs` with no pause
    // before it: the quick question identification asks before ReadDevName's own waits. Results
    // as ReadDevName; a family without it answers 0.
    virtual int ReadDevNameWithin(std::string& name, uint32_t replyWindowMs);
    virtual bool ReadDevIdent(uint8_t* buffer);  // at least 32 bytes
    // The upgrade's steps; see DeviceCapabilities for which a family takes part in and which
    // results pass.
    virtual int EnterUpgradeMode() = 0;
    virtual int EraseFlash() = 0;
    virtual int WriteFlashBlock(const uint8_t* image, uint32_t blockLength, uint32_t offset,
                                uint32_t blockIndex) = 0;
    virtual bool EndUpgrade() = 0;
    virtual bool ClosePort() = 0;
    virtual bool IsPortOpen() = 0;
    virtual bool SendTimeStamp() = 0;
    virtual bool ReadRegionTable(uint8_t* table) = 0;  // kRegionTableSize bytes
    virtual int CheckImage(const uint8_t* image, uint32_t length) = 0;
    virtual int RestartToLoader(uint32_t delayMs) = 0;
    virtual int WaitLoaderReady() = 0;
    virtual int SwitchToLoader();

    // Set by the creator before use: the kind of image (0 or 1 a whole file, 2..8 an image
    // for one device region) and the catalogue's device type.
    void SetUpdateKind(uint32_t kind) { updateKind_ = kind; }
    uint32_t UpdateKind() const { return updateKind_; }
    void SetDevType(uint32_t type) { devType_ = type; }
    uint32_t DevType() const { return devType_; }
    // The unlock patterns the product's loader expects (catalogue); only families that unlock
    // with a pattern keep them.
    virtual void SetUnlockPatterns(const firstgen::UnlockPatterns&) {}

    // The COM number of the open port; -1 while none.
    int32_t PortNumber() const { return portNumber_; }
    // Whether the port is open and has hung up under the object (its device gone).
    bool PortHungUp() const {
        return Port.IsOpen() && Port.WaitReadable(0) == platform::SerialTty::WaitResult::HungUp;
    }
    uint32_t BaudRate() const { return baudRate_; }
    // The name FindDevice matched (for the programmer, the model it reported).
    const std::string& DevName() const { return devName_; }
    // The COM numbers the last scan found, in scan order.
    const std::vector<int32_t>& FoundPorts() const { return foundPorts_; }
    // What ReadRegionTable is given to fill (kRegionTableSize bytes): record i describes device
    // region i + 1.
    uint8_t* RegionTable() { return regionTable_; }

    // The cancel of the run that drives the object (by default one of its own).
    CancelToken CancelRequested;

    // Why the last failed attempt of an exchange failed (None after one that succeeded at
    // once); read by the driving thread after an operation failed.
    ExchangeFault LastFault() const { return lastFault_; }
    // Told of each retry; none: not told. Set by the driving thread, outliving the operations.
    void SetRetryObserver(RetryObserver* observer) { retryObserver_ = observer; }

  protected:
    int32_t portNumber_ = -1;
    uint32_t baudRate_ = 115200;
    uint32_t updateKind_ = 0;
    uint32_t devType_ = 0;
    std::string devName_;
    std::vector<int32_t> foundPorts_;
    uint8_t regionTable_[kRegionTableSize] = {};
    CComPort Port;

    // The primitives' timing: a send gets this long in all, pausing between tries; a frame
    // being received is polled this often.
    static constexpr uint32_t kSendWindowMs = 2000;
    static constexpr uint32_t kSendRetryPauseMs = 50;
    static constexpr uint32_t kFramePauseMs = 10;

    // Primitives shared by the families. A primitive that sees the run's cancel (or a break-off)
    // returns 0.

    // Sends the whole buffer within 2000 ms, pausing 50 ms between tries: 1 sent, -1 time-out,
    // 0 cancelled. `resumeFromRemainder` writes only what is left after a short write (the
    // programmer's rule) instead of rewriting the whole buffer.
    virtual int SendBytes(const uint8_t* data, uint32_t length);
    int SendBytesImpl(const uint8_t* data, uint32_t length, bool resumeFromRemainder);
    // First generation: the first non-empty read within `timeoutMs` wins: its count; -1 time-out.
    int ReceiveAny(uint8_t* buffer, uint32_t maxLength, uint32_t timeoutMs);
    // New generation: one frame answering `expectedCommand` into a 2048-byte buffer: its length;
    // -1 time-out or a frame for another command.
    virtual int ReceiveFrame(uint8_t* buffer, uint8_t expectedCommand, uint32_t timeoutMs);
    // New generation: whether a reply acknowledges; `status` receives byte 5 of a refusal.
    static bool IsAck(const uint8_t* reply, int length, uint8_t* status);

    // Transport hooks: serial families use `Port`; the OBD family its channel.
    virtual int TransportWrite(const uint8_t* data, uint32_t length) {
        return Port.Write(data, length);
    }
    virtual int TransportRead(uint8_t* buffer, uint32_t maxLength) {
        const int n = Port.Read(buffer, maxLength);
        if (n > 0) Tap().Received(buffer, static_cast<uint32_t>(n));
        return n;
    }
    // What a capture hears of the device's port (the OBD family's channel has its own).
    virtual capture::PortTap& Tap() { return Port.Tap(); }
    // Called before each send and receive: families that reconnect a closed port do it here.
    virtual void EnsureConnected() {}
    // Waits at most `ms` for input, ending early when bytes arrive or on cancel; true when
    // bytes are there to read. Never spins: with the port gone it sleeps (cancel still ends
    // the sleep).
    virtual bool WaitForInput(uint32_t ms);
    // A plain pause of `ms` that a cancel cuts short; false when cancelled.
    bool Pause(uint32_t ms);
    bool Cancelled() const { return Stop().IsCancelled(); }
    // The programmer's own ClosePort breaks off the operation running (from any thread) as the
    // run's cancel does; the next open ends the break-off, never the run's cancel.
    void BreakOff() { Stop().Cancel(); }
    // The primitives follow the run's cancel afresh: a break-off, or a cancel set aside, ends.
    void FollowRunCancel();
    // Until FollowRunCancel, a cancel of the run made before this call is not seen (one made
    // after it still is): the end of an upgrade must reach the loader after a cancelled
    // transfer.
    void SetAsideRunCancel();
    void ClearQueues() { Port.Purge(3); }
    // Scans the USB serial ports into FoundPorts (CDC only when `cdcOnly`); returns the count.
    int ScanPorts(bool cdcOnly);

    // The cause of a failed attempt, noted where the attempt fails; an exchange begins afresh.
    void BeginExchange() { lastFault_ = {}; }
    void NoteFault(LinkFault fault, int status = -1) { lastFault_ = {fault, status}; }
    // A receive that gave up (-1): the port gone, bytes that were no answer, or silence.
    void NoteReceiveFailed(bool someBytes);
    // Attempt `attempt` (from 0) of `attempts` begins; from the second on, the observer hears.
    void NoteAttempt(int attempt, int attempts) {
        hungUp_ = false;
        if (attempt > 0 && retryObserver_)
            retryObserver_->OnRetry(lastFault_, attempt + 1, attempts);
    }

  private:
    ExchangeFault lastFault_;
    RetryObserver* retryObserver_ = nullptr;
    bool hungUp_ = false;  // a wait of the current attempt found the port hung up

    // What the primitives read and wait on: a token following `CancelRequested`, raised also by
    // a break-off, replaced (never lowered) by FollowRunCancel and SetAsideRunCancel. It follows
    // anew when the creator has given the object another run's token.
    CancelToken Stop() const;

    mutable std::mutex stopMutex_;  // stop_ and stopFollows_; taken alone, briefly
    mutable CancelToken stopFollows_;
    mutable CancelToken stop_;
};

}  // namespace kestrix
