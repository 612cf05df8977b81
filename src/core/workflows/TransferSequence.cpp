#include "core/workflows/TransferSequence.h"

#include <cstring>

namespace kestrix {

namespace {

using namespace transfer_code;
using programmer_timing::kRestartDelayMs;

constexpr uint32_t kProgrammerSettleMs = 1000;
// CheckImage's answer that the programmer's loader gives for an image it already holds.
constexpr int kProgrammerCheckAlreadyCurrent = 17;

class Sequence {
  public:
    Sequence(CUsbDevInterface& dev, const DevTypeInfo& product, const std::vector<uint8_t>& image,
             const TransferStyle& style, TransferReporter& reporter)
        : dev_(dev), product_(product), image_(image), style_(style), reporter_(reporter) {}

    TransferOutcome FirstGen();
    TransferOutcome NewGen();
    TransferOutcome Programmer();

  private:
    TransferOutcome Fail(int code, TransferStep step, const std::string& text = {}) {
        if (!text.empty()) reporter_.Status(text);
        return {code, step};
    }
    bool CancelledNow() { return reporter_.Cancelled(); }
    TransferOutcome Cancel() { return {kFailed, TransferStep::Cancelled}; }
    // Pause after the erase, then the blocks; false when a block failed (`cancelled` set when
    // the run was cancelled instead).
    bool WriteBlocks(uint32_t blockSize, bool& cancelled);
    void Show(const std::string& text) {
        if (!text.empty()) reporter_.Status(text);
    }

    CUsbDevInterface& dev_;
    const DevTypeInfo& product_;
    const std::vector<uint8_t>& image_;
    const TransferStyle& style_;
    TransferReporter& reporter_;
};

bool Sequence::WriteBlocks(uint32_t blockSize, bool& cancelled) {
    cancelled = false;
    Show(style_.writeText);
    if (style_.pauseBeforeBlocksMs) reporter_.Wait(style_.pauseBeforeBlocksMs);
    if (CancelledNow()) {
        cancelled = true;
        return false;
    }
    const uint32_t length = static_cast<uint32_t>(image_.size());
    const uint32_t count = TransferBlockCount(length, blockSize);
    reporter_.Progress(0, count);
    for (uint32_t i = 0; i < count; ++i) {
        if (CancelledNow()) {
            cancelled = true;
            return false;
        }
        const uint32_t offset = i * blockSize;
        const uint32_t size = std::min(blockSize, length - offset);
        if (dev_.WriteFlashBlock(image_.data(), size, offset, i) != 0) return false;
        reporter_.Progress(i + 1, count);
    }
    return true;
}

TransferOutcome Sequence::FirstGen() {
    Show(style_.startText);
    uint8_t ident[33] = {};
    bool identified = dev_.ReadDevIdent(ident);
    if (!identified && product_.DevType != dev_type::kVn260)
        return Fail(kFailed, TransferStep::Identify, style_.wrongDeviceText);
    if (identified) {
        std::string name(reinterpret_cast<const char*>(ident),
                         strnlen(reinterpret_cast<const char*>(ident), 32));
        if (name != product_.DevName)
            return Fail(kFailed, TransferStep::Identify, style_.wrongDeviceText);
    }
    if (CancelledNow()) return Cancel();
    dev_.SetUnlockPatterns(product_.Unlock);
    if (dev_.EnterUpgradeMode() != 1)
        return Fail(kFailed, TransferStep::Enter, style_.enterFailedText);
    Show(product_.DevType == dev_type::kPq310 ? style_.eraseTextShort : style_.eraseText);
    if (CancelledNow()) return Cancel();
    if (dev_.EraseFlash() != 1) return Fail(kEraseFailed, TransferStep::Erase);
    bool cancelled = false;
    if (!WriteBlocks(TransferBlockSize(product_), cancelled))
        return cancelled ? Cancel() : Fail(kBlockFailed, TransferStep::Blocks);
    // Every run judges the end of the upgrade: a loader that refuses it has not taken the image.
    if (CancelledNow()) return Cancel();
    if (!dev_.EndUpgrade()) return Fail(kEndFailed, TransferStep::End);
    return {};
}

TransferOutcome Sequence::NewGen() {
    Show(style_.startText);
    if (CancelledNow()) return Cancel();
    if (!dev_.SendTimeStamp()) return Fail(kFailed, TransferStep::TimeStamp);
    if (!dev_.ReadRegionTable(dev_.RegionTable))
        return Fail(kNoRegionTable, TransferStep::RegionTable);
    Show(style_.eraseText);
    if (CancelledNow()) return Cancel();
    if (dev_.EraseFlash() != 0) return Fail(kEraseFailed, TransferStep::Erase);
    bool cancelled = false;
    bool written = WriteBlocks(TransferBlockSize(product_), cancelled);
    if (cancelled) return Cancel();
    if (!written && !style_.checkAfterFailedBlock) return Fail(kBlockFailed, TransferStep::Blocks);
    if (dev_.CheckImage(image_.data(), static_cast<uint32_t>(image_.size())) != 0)
        return Fail(kCheckFailed, TransferStep::Check);
    if (CancelledNow()) return Cancel();
    if (!dev_.EndUpgrade()) return Fail(kEndFailed, TransferStep::End);
    return {};
}

TransferOutcome Sequence::Programmer() {
    Show(style_.startText);
    if (!dev_.ReadRegionTable(dev_.RegionTable))
        return Fail(kNoRegionTable, TransferStep::RegionTable);
    Show(style_.eraseText);
    if (CancelledNow()) return Cancel();
    if (dev_.EraseFlash() != 0) return Fail(kEraseFailed, TransferStep::Erase);
    bool cancelled = false;
    bool written = WriteBlocks(TransferBlockSize(product_), cancelled);
    if (cancelled) return Cancel();
    if (!written && !style_.checkAfterFailedBlock) return Fail(kBlockFailed, TransferStep::Blocks);
    int check = dev_.CheckImage(image_.data(), static_cast<uint32_t>(image_.size()));
    if (check != 0 && check != kProgrammerCheckAlreadyCurrent)
        return Fail(kCheckFailed, TransferStep::Check);
    if (CancelledNow()) return Cancel();
    if (!dev_.EndUpgrade()) return Fail(kEndFailed, TransferStep::End);
    if (CancelledNow()) return Cancel();
    if (dev_.RestartToLoader(kRestartDelayMs) != 0)
        return Fail(kFailed, TransferStep::Restart, style_.restartFailedText);
    if (IsProgrammerRelative(product_.DevType)) dev_.ClosePort();
    reporter_.Wait(kProgrammerSettleMs);
    return {};
}

}  // namespace

const char* PortRunVerdictText(int code, VerdictLayout layout) {
    struct Verdict {
        int code;
        const char* multiPort;
        const char* batch;
    };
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
    return "NG               : Failure!";  // both runs' text for any other code
}

TransferStyle TransferStyle::DownloadDialog() {
    TransferStyle s;
    s.startText = "Communicating...";
    s.eraseTextShort = "Erase flash....   please wait a few seconds";
    s.eraseText = "Erase flash....   please wait 30 seconds";
    s.writeText = "Communication...";
    s.pauseBeforeBlocksMs = 500;
    s.checkAfterFailedBlock = false;
    return s;
}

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
    Sequence sequence(dev, product, image, style, reporter);
    switch (product.USBType) {
        case usb_type::kNewGeneration:
        case usb_type::kObd:
            return sequence.NewGen();
        case usb_type::kProgrammer:
            return sequence.Programmer();
        default:
            return sequence.FirstGen();
    }
}

}  // namespace kestrix
