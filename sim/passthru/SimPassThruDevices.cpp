#include <functional>
#include <map>

#include "NewGenDevice.h"
#include "ReplayDevice.h"
#include "SimPassThru.h"
#include "core/platform/PassThruPresence.h"

namespace kestrix::sim {

namespace {

// Answers every message with its own bytes and keeps each message as one stored block, so the
// library's framing, indications and faults can be exercised without a loader behind them.
// Its "command" for fault rules is the message's first byte.
class EchoDevice : public SimDevice {
  public:
    using SimDevice::SimDevice;

    void Feed(const uint8_t* data, size_t size, DeviceLink& link) override {
        int command = size ? data[0] : 0;
        ReplyPlan plan = PlanReply(command);
        StoreFlash(nextAddress_, data, size);
        nextAddress_ += static_cast<uint32_t>(size);
        int block = blockIndex_++;
        BlockStored(block, link);
        if (SilentAt(block)) return;
        if (plan.refuse) {
            std::vector<uint8_t> refusal{static_cast<uint8_t>(plan.statusValue)};
            SendReply(link, std::move(refusal), ReplyPlan{.delayMs = plan.delayMs}, 0, 0);
            return;
        }
        SendReply(link, std::vector<uint8_t>(data, data + size), plan, 0, kWrongStatus);
    }

  private:
    static constexpr uint8_t kWrongStatus = 0xEE;
    uint32_t nextAddress_ = 0;
    int blockIndex_ = 0;
};

using Maker = std::function<std::unique_ptr<SimDevice>(Faults)>;

const std::map<std::string, Maker>& Makers() {
    static const std::map<std::string, Maker> makers = {
        {"echo", [](Faults f) { return std::make_unique<EchoDevice>(std::move(f)); }},
    };
    return makers;
}

}  // namespace

std::unique_ptr<SimDevice> MakePassThruSimDevice(const std::string& kind, Faults faults) {
    // "newgen" or "newgen:<identification>": the OBD handheld, a new-generation loader behind
    // the interface ("RK160|1" unless given).
    if (kind == "newgen" || kind.rfind("newgen:", 0) == 0) {
        NewGenDevice::Options options;
        options.ident = kind.size() > 7 ? kind.substr(7) : "RK160|1";
        return std::make_unique<NewGenDevice>(options, std::move(faults));
    }
    // "replay:<capture>": the OBD handheld of a capture, played back (its channel's exchange).
    if (kind.rfind("replay:", 0) == 0)
        return ReplayDevice::FromFile(kind.substr(7), platform::PassThruPresence::kPortName,
                                      nullptr);
    auto it = Makers().find(kind);
    return it == Makers().end() ? nullptr : it->second(std::move(faults));
}

}  // namespace kestrix::sim
