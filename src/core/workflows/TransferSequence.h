#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/device/UsbDevInterface.h"
#include "core/packages/DevTypeInfo.h"
#include "core/packages/UpdateFile.h"  // TransferBlockSize, TransferBlockCount

namespace kestrix {

// The device work of one upgrade, shared by the single-device, multi-port and batch runs: one
// sequence whose steps the device's family chooses by what it supports (its capabilities), with
// the workflows' differences as parameters. The device object is open and set up (UpdateKind,
// DevType) when a sequence starts; what is shown and what a result means stays with the
// workflow.

// Worker result codes, as the workflows map them to their verdict texts.
namespace transfer_code {
inline constexpr int kDone = 0;
inline constexpr int kFailed = -1;
inline constexpr int kPortNotOpened = -2;
inline constexpr int kNoRegionTable = -3;
inline constexpr int kEraseFailed = -4;
inline constexpr int kBlockFailed = -5;
inline constexpr int kCheckFailed = -6;
inline constexpr int kEndFailed = -7;
}  // namespace transfer_code

// The verdict a multi-port or batch row shows for a result code. The two runs word them alike
// with their own spacing.
enum class VerdictLayout { MultiPort, Batch };
const char* PortRunVerdictText(int code, VerdictLayout layout);

// How the workflows bring the programmer into its loader, shared by every run.
namespace programmer_timing {
// The relatives (DevType 13, 27, 34) switch to their loader and come back as a new USB device:
// the first look after this long, then up to this many more this far apart.
inline constexpr uint32_t kReconnectFirstWaitMs = 2000;
inline constexpr uint32_t kReconnectRetryWaitMs = 300;
inline constexpr int kReconnectTries = 10;
// The delay handed to RestartToLoader, also waited before asking whether the loader is up.
inline constexpr uint32_t kRestartDelayMs = 200;
}  // namespace programmer_timing

// The step at which a sequence ended.
enum class TransferStep {
    Identify,     // first generation: the name the device reported is not the product's
    Enter,        // first generation: the loader refused upgrade mode
    TimeStamp,    // new generation: the time stamp was not taken
    RegionTable,  // the region table could not be read
    Erase,
    Blocks,
    Check,
    End,
    Restart,    // programmer: the restart into its loader after the upgrade
    Cancelled,  // the run was cancelled before a step that changes the device
    Done,
};

struct TransferOutcome {
    int code = transfer_code::kDone;
    TransferStep step = TransferStep::Done;
    bool ok() const { return step == TransferStep::Done; }
};

// What a workflow sees of a running sequence. Called on the worker thread.
class TransferReporter {
  public:
    virtual ~TransferReporter() = default;
    virtual void Status(const std::string& text) = 0;
    // Before the first block: `blocks` in all. After each block written: `done` of `blocks`.
    virtual void Progress(uint32_t done, uint32_t blocks) = 0;
    // Before each step the device takes part in.
    virtual void StepBegun(TransferStep step) { (void)step; }
    // The run's own cancel, checked before every step that changes the device (upgrade mode,
    // time stamp, erase, each block, end, restart): a cancelled run never starts an erase.
    virtual bool Cancelled() { return false; }
    // A pause the workflow's cancel can cut short.
    virtual void Wait(uint32_t ms) = 0;
};

// How the workflows differ.
struct TransferStyle {
    std::string startText;       // "Communicating..." / "Upgrading..."
    std::string eraseTextShort;  // first generation, DevType 8
    std::string eraseText;       // every other erase
    std::string writeText;       // "Communication..." / "Upgrading..."
    // Shown before the sequence returns these codes (the multi-port and batch rows show them
    // until their verdict replaces them); empty: nothing shown.
    std::string wrongDeviceText;
    std::string enterFailedText;
    std::string restartFailedText;
    uint32_t pauseBeforeBlocksMs = 0;  // a single-device run settles 500 ms after erasing
    // Multi-port and batch: a failed block ends the writing and the check still runs (it then
    // fails); a single-device run stops at the failed block.
    bool checkAfterFailedBlock = false;

    // The single-device run's texts and rules.
    static TransferStyle SingleDevice();
    // The multi-port and batch runs' texts and rules.
    static TransferStyle PortRun();
};

// Runs the upgrade on `dev` with the steps its family takes part in (the programmer's DevType-12
// restart into its loader belongs to the caller, whose rules for it differ).
TransferOutcome RunTransfer(CUsbDevInterface& dev, const DevTypeInfo& product,
                            const std::vector<uint8_t>& image, const TransferStyle& style,
                            TransferReporter& reporter);

}  // namespace kestrix
