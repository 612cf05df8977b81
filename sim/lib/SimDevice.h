#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kestrix::sim {

// How a simulated handheld answers: one Send is one write on the wire (a reply arrives in one
// piece unless a fault splits it). Serial links pace what they carry at their baud rate.
class DeviceLink {
  public:
    virtual ~DeviceLink() = default;
    virtual void Send(const uint8_t* data, size_t size) = 0;
    // Pulls the cable: the host sees its port hang up and vanish from the port map.
    virtual void Unplug() = 0;
    // Unplugs and plugs in again after `downMs` under the same port name on a new device node,
    // as a handheld that restarts into another USB personality does.
    virtual void Reenumerate(int downMs) = 0;
};

enum class FaultAction {
    Drop,         // the reply is not sent
    WrongStatus,  // the reply's status byte is changed (to `value` when non-zero)
    Split,        // the reply goes out in two writes `value` ms apart (default 20), cut at byte
                  // `splitAt` (default: in the middle)
    Delay,        // the reply is held back `value` ms
    Refuse,       // the device refuses the command with status `value` (families that can refuse)
};

// One scripted fault: the `occurrence`-th time (from 0) that the device answers `command`.
// Families number their commands as on the wire; a data packet without a command byte uses
// kDataPacket.
struct FaultRule {
    static constexpr int kDataPacket = 0x100;
    int command = 0;
    int occurrence = 0;
    FaultAction action = FaultAction::Drop;
    int value = 0;
    int splitAt = 0;  // Split: bytes in the first write; 0 for half the reply
};

struct Faults {
    std::vector<FaultRule> rules;
    int silentFromBlock = -1;   // from this block index on, nothing is answered
    int unplugAfterBlock = -1;  // the cable is pulled once this block index has been stored
    int delayAllMs = 0;         // every reply held back this long
    bool splitAll = false;      // every reply in two writes

    // Faults of the simulated pass-through interface rather than of the handheld behind it.
    bool readNoWait = false;      // PassThruReadMsgs answers "buffer empty" at once, never waiting
    int openHoldMs = 0;           // PassThruOpen takes this long, unless released earlier
    bool readEmptyOk = false;     // with nothing received, PassThruReadMsgs answers "no error"
                                  // with no message (the records it was given cleared), at once
    bool readCountExtra = false;  // PassThruReadMsgs reports one message more than it wrote
    std::string apiVersion;       // PassThruReadVersion reports this API version (else 04.04)

    // Text form for the command line and the environment, items separated by commas:
    //   drop:C1@2  wrong:84@0=81  split:C2@0  split:data@0=5/3  delay:C0@0=300
    //   refuse:12@0=81  silent-from-block:3  unplug-after-block:5  delay-all:20  split-all
    //   read-no-wait  open-hold:5000  read-empty-ok  read-count-extra  api-version:05.00
    // A split's value is GAP_MS[/BYTES]: the first write carries BYTES bytes of the reply.
    // Command and status numbers are hexadecimal; "data" names the data packet.
    static bool Parse(const std::string& text, Faults& out, std::string* error);
};

// What the device does with one reply, decided by its fault plan.
struct ReplyPlan {
    bool send = true;
    bool wrongStatus = false;
    int statusValue = 0;  // for wrongStatus (0: the family picks a wrong value) and refuse
    bool refuse = false;
    int splitGapMs = 0;  // > 0: split in two writes this far apart
    int splitAt = 0;     // bytes in the first write; 0 for half
    int delayMs = 0;
};

// A simulated handheld of one loader family, independent of the link it is reached through
// (pseudo-terminal or pass-through library). Feed() is called from one thread at a time.
class SimDevice {
  public:
    explicit SimDevice(Faults faults = {}) : faults_(std::move(faults)) {}
    virtual ~SimDevice() = default;

    // Bytes from the host, as they arrive (any split). The device answers through `link`.
    virtual void Feed(const uint8_t* data, size_t size, DeviceLink& link) = 0;
    // The input has been quiet for a moment after some bytes: devices whose frames carry no
    // length (they end where the host's write ends) complete them here.
    virtual void OnIdle(DeviceLink& link) {}
    virtual bool WantsIdle() const { return false; }
    // The device restarted (re-enumeration): parse state is dropped.
    virtual void Reset() {}

    // The image as stored, indexed by the address or offset the host wrote to.
    std::vector<uint8_t> Flash() const;
    // Number of blocks stored since the last erase.
    int BlocksStored() const { return blocksStored_.load(); }

  protected:
    ReplyPlan PlanReply(int command);
    // Sends `reply` as planned; `statusOffset` is where the family keeps its status byte.
    void SendReply(DeviceLink& link, std::vector<uint8_t> reply, const ReplyPlan& plan,
                   size_t statusOffset, uint8_t wrongStatus);
    bool SilentAt(int blockIndex) const {
        return faults_.silentFromBlock >= 0 && blockIndex >= faults_.silentFromBlock;
    }
    // Called by a family after it stored block `blockIndex`; pulls the cable when scripted.
    void BlockStored(int blockIndex, DeviceLink& link);

    void StoreFlash(uint32_t address, const uint8_t* data, size_t size);
    void EraseFlash();

    Faults faults_;
    mutable std::mutex flashMutex_;
    std::map<uint32_t, std::vector<uint8_t>> flash_;  // address -> bytes, merged on read
    std::map<int, int> seen_;                         // command -> answers so far
    std::atomic<int> blocksStored_{0};
    bool silent_ = false;
};

}  // namespace kestrix::sim
