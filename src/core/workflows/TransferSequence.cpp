/*
 * Runs one firmware upgrade over an open device. RunTransfer builds a Sequence and calls Run once.
 * Run walks a fixed order: identify, upgrade mode, time stamp, region table, erase, blocks, check,
 * end and restart. Erase, blocks and end always run; the other steps run only when the
 * capabilities read at construction name them. Before most device-changing steps it polls the
 * reporter for a cancel and announces the step. A failure returns its code and step, and a cancel
 * returns kFailed with step Cancelled. The TransferStyle factories and PortRunVerdictText supply
 * the texts the workflows show.
 */
#include "core/workflows/TransferSequence.h"

#include <cstring>

namespace kestrix {

namespace {

using namespace transfer_code;
using programmer_timing::kRestartDelayMs;

// Waited at the end of a run that restarts into the loader, after any port close.
constexpr uint32_t kProgrammerSettleMs = 1000;

// Holds references only, so the caller's device, product, image, style and reporter must outlive
// it; RunTransfer keeps them alive for the single call.
class Sequence {
  public:
    Sequence(CUsbDevInterface& dev, const DevTypeInfo& product, const std::vector<uint8_t>& image,
             const TransferStyle& style, TransferReporter& reporter)
        : dev_(dev),
          can_(dev.Capabilities()),
          product_(product),
          image_(image),
          style_(style),
          reporter_(reporter) {}

    // The steps the device's loader takes part in, in the calling order every family shares;
    // each family's own steps are those its capabilities name.
    TransferOutcome Run();

  private:
    // The outcome is not ok because its step is not Done; the text is shown only when the style
    // gives one.
    TransferOutcome Fail(int code, TransferStep step, const std::string& text = {}) {
        if (!text.empty()) reporter_.Status(text);
        return {code, step};
    }
    bool CancelledNow() { return reporter_.Cancelled(); }
    // OfTransfer reads the Cancelled step as a cancel, whatever the code says.
    TransferOutcome Cancel() { return {kFailed, TransferStep::Cancelled}; }
    // Whether the device reports the product's name; a VN260 may also stay silent.
    bool Identified();
    // Pause after the erase, then the blocks; false when a block failed (`cancelled` set when
    // the run was cancelled instead).
    bool WriteBlocks(uint32_t blockSize, bool& cancelled);
    void Show(const std::string& text) {
        if (!text.empty()) reporter_.Status(text);
    }

    CUsbDevInterface& dev_;
    const DeviceCapabilities can_;
    const DevTypeInfo& product_;
    const std::vector<uint8_t>& image_;
    const TransferStyle& style_;
    TransferReporter& reporter_;
};

bool Sequence::WriteBlocks(uint32_t blockSize, bool& cancelled) {
    cancelled = false;
    Show(style_.writeText);
    // The cancel check comes after the pause, so a cancel during the settle is caught before the
    // first block.
    if (style_.pauseBeforeBlocksMs) reporter_.Wait(style_.pauseBeforeBlocksMs);
    if (CancelledNow()) {
        cancelled = true;
        return false;
    }
    const uint32_t length = static_cast<uint32_t>(image_.size());
    const uint32_t count = TransferBlockCount(length, blockSize);
    // Progress 0 of count goes out before any block, so the workflow knows the total up front.
    reporter_.Progress(0, count);
    for (uint32_t i = 0; i < count; ++i) {
        if (CancelledNow()) {
            cancelled = true;
            return false;
        }
        // For example, an image of 1000 bytes split into four blocks of 256 gives offsets 0, 256,
        // 512 and 768, and a last size of 1000 - 768 = 232.
        const uint32_t offset = i * blockSize;
        const uint32_t size = std::min(blockSize, length - offset);
        // The whole image's base goes to the device with the offset and the block index. A nonzero
        // return ends the writing without setting `cancelled`, so the caller treats it as a failed
        // block.
        if (dev_.WriteFlashBlock(image_.data(), size, offset, i) != 0) return false;
        reporter_.Progress(i + 1, count);
    }
    return true;
}

bool Sequence::Identified() {
    // The 33rd byte stays zero, and strnlen stops at 32, so the name never runs past the buffer.
    uint8_t ident[33] = {};
    // A failed read passes only when the product is a VN260; any other product fails
    // identification.
    if (!dev_.ReadDevIdent(ident)) return product_.DevType == dev_type::kVn260;
    const std::string name(reinterpret_cast<const char*>(ident),
                           strnlen(reinterpret_cast<const char*>(ident), 32));
    return name == product_.DevName;
}

TransferOutcome Sequence::Run() {
    Show(style_.startText);
    reporter_.StepBegun(TransferStep::Identify);
    // Identify is announced for every family, even one that does not report its name.
    if (can_.reportsName && !Identified())
        return Fail(kFailed, TransferStep::Identify, style_.wrongDeviceText);
    if (can_.upgradeMode) {
        if (CancelledNow()) return Cancel();
        reporter_.StepBegun(TransferStep::Enter);
        dev_.SetUnlockPatterns(product_.Unlock);
        // Only the first generation has an upgrade mode: the codes are that family's.
        if (dev_.EnterUpgradeMode() != firstgen::result::kDone)
            return Fail(kFailed, TransferStep::Enter, style_.enterFailedText);
    }
    if (can_.timeStamp) {
        if (CancelledNow()) return Cancel();
        reporter_.StepBegun(TransferStep::TimeStamp);
        if (!dev_.SendTimeStamp()) return Fail(kFailed, TransferStep::TimeStamp);
    }
    // The table is read into the device's own RegionTable.
    if (can_.regionTable) reporter_.StepBegun(TransferStep::RegionTable);
    if (can_.regionTable && !dev_.ReadRegionTable(dev_.RegionTable()))
        return Fail(kNoRegionTable, TransferStep::RegionTable);
    Show(can_.quickErase ? style_.eraseTextShort : style_.eraseText);
    if (CancelledNow()) return Cancel();
    reporter_.StepBegun(TransferStep::Erase);
    // Erased interprets EraseFlash's result by the family's rules.
    if (!can_.Erased(dev_.EraseFlash())) return Fail(kEraseFailed, TransferStep::Erase);
    bool cancelled = false;
    reporter_.StepBegun(TransferStep::Blocks);
    const bool written = WriteBlocks(TransferBlockSize(product_), cancelled);
    // A cancel during the blocks wins over any failed-block handling.
    if (cancelled) return Cancel();
    // A run that checks after a failed block lets the loader's check judge the image.
    if (!written && !(can_.imageCheck && style_.checkAfterFailedBlock))
        return Fail(kBlockFailed, TransferStep::Blocks);
    // When a block failed and the style checks after it, the loader's check decides: if it passes,
    // the run goes on to End.
    if (can_.imageCheck) reporter_.StepBegun(TransferStep::Check);
    if (can_.imageCheck &&
        !can_.CheckPassed(dev_.CheckImage(image_.data(), static_cast<uint32_t>(image_.size()))))
        return Fail(kCheckFailed, TransferStep::Check);
    // Every run judges the end of the upgrade: a loader that refuses it has not taken the image.
    if (CancelledNow()) return Cancel();
    reporter_.StepBegun(TransferStep::End);
    if (!dev_.EndUpgrade()) return Fail(kEndFailed, TransferStep::End);
    if (can_.restartAfterUpgrade) {
        if (CancelledNow()) return Cancel();
        reporter_.StepBegun(TransferStep::Restart);
        if (dev_.RestartToLoader(kRestartDelayMs) != newgen::result::kAccepted)
            return Fail(kFailed, TransferStep::Restart, style_.restartFailedText);
        // Programmer relatives come back as a new USB device, so the old port is closed before the
        // settle.
        if (IsProgrammerRelative(product_.DevType)) dev_.ClosePort();
        reporter_.Wait(kProgrammerSettleMs);
    }
    // A default outcome is kDone with step Done, which ok() accepts.
    return {};
}

}  // namespace

const char* PortRunVerdictText(int code, VerdictLayout layout) {
    struct Verdict {
        int code;
        const char* multiPort;
        const char* batch;
    };
    // The first entry with a matching code wins.
    static constexpr Verdict kVerdicts[] = {
        {kDone, "OK     : Update done!", "OK               : Update done!"},
        {kPortNotOpened, "NG     : Open Com failure!", "NG               : Open Com failure!"},
        {kEraseFailed, "NG     : Erase failure", "NG               : Erase failure"},
        {kBlockFailed, "NG     : Write failure!", "NG               : Write failure!"},
        {kCheckFailed, "NG     : Check value failure!", "NG               : Check value failure!"},
        {kEndFailed, "NG     : Send end failure!", "NG               : Send end failure!"},
    };
    for (const Verdict& v : kVerdicts)
        if (v.code == code) return layout == VerdictLayout::MultiPort ? v.multiPort : v.batch;
    // For example, kFailed and kNoRegionTable both get this text in either layout.
    return "NG               : Failure!";  // both runs' text for any other code
}

// The failure texts stay empty, so Fail shows nothing for a wrong device, a refused upgrade mode
// or a failed restart.
TransferStyle TransferStyle::SingleDevice() {
    TransferStyle s;
    s.startText = "Communicating...";
    s.eraseTextShort = "Erase flash....   please wait a few seconds";
    s.eraseText = "Erase flash....   please wait 30 seconds";
    s.writeText = "Communication...";
    s.pauseBeforeBlocksMs = 500;
    s.checkAfterFailedBlock = false;
    return s;
}

// There is no pause before the blocks, and a failed block still leads to the image check.
TransferStyle TransferStyle::PortRun() {
    TransferStyle s;
    s.startText = "Upgrading...";
    s.eraseTextShort = "Erase flash....";
    s.eraseText = "Erase flash....";
    s.writeText = "Upgrading...";
    s.wrongDeviceText = "Wrong device.";
    s.enterFailedText = "Communication failure, please exit.";
    s.restartFailedText = "Communication failure, please exit.";
    s.checkAfterFailedBlock = true;
    return s;
}

TransferOutcome RunTransfer(CUsbDevInterface& dev, const DevTypeInfo& product,
                            const std::vector<uint8_t>& image, const TransferStyle& style,
                            TransferReporter& reporter) {
    return Sequence(dev, product, image, style, reporter).Run();
}

}  // namespace kestrix
