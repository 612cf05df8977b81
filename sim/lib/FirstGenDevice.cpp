#include "FirstGenDevice.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/device/FirstGenProtocol.h"

namespace kestrix::sim {

using namespace kestrix::firstgen;

namespace {
// What the simulated loader answers when a check fails (any status the host does not expect).
constexpr uint8_t kStatusRejected = 0xEE;
constexpr uint8_t kWrongStatus = 0x8F;
// How long the loader waits for the data packet of an accepted header before it takes what
// comes next for a new frame; well below the host's 2000 ms wait for a header reply.
constexpr std::chrono::milliseconds kPacketPatience{500};

uint32_t Le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
}  // namespace

FirstGenDevice::Pattern FirstGenDevice::DefaultPattern(int kind) {
    const uint8_t* p = kind == 0 ? kUnlockWholeFile : kUnlockOther;
    return {p[0], p[1], p[2], p[3], p[4]};
}

FirstGenDevice::FirstGenDevice(Options options, Faults faults)
    : SimDevice(std::move(faults)), options_(std::move(options)) {}

void FirstGenDevice::Reset() {
    input_.clear();
    awaitingPacket_ = false;
    unlockedKind_ = -1;
}

void FirstGenDevice::Status(DeviceLink& link, int command, uint8_t status) {
    ReplyPlan plan = PlanReply(command);
    SendReply(link, {kReplyHead[0], kReplyHead[1], status, 0, 0, 0}, plan, 2, kWrongStatus);
}

void FirstGenDevice::Feed(const uint8_t* data, size_t size, DeviceLink& link) {
    input_.insert(input_.end(), data, data + size);
    while (!input_.empty()) {
        if (awaitingPacket_) {
            if (input_.size() < packetLength_) return;
            HandlePacket(link);
            continue;
        }
        if (!HandleFrame(link, false)) return;
    }
}

void FirstGenDevice::OnIdle(DeviceLink& link) {
    // A data packet follows its header's reply in one write: a host that went quiet before
    // sending all of it has given up on it (its header reply was lost or damaged) and what it
    // sent is a new frame. A host that only takes a few milliseconds to be sure of the reply
    // it got is given time, unless what it sent is plainly a frame.
    if (awaitingPacket_ && input_.size() < packetLength_) {
        const bool frame = input_.size() >= 3 && input_[0] == kFrameHead[0] &&
                           input_[1] == kFrameHead[1] && (input_[2] & 0xF0) == 0xC0;
        if (!frame && std::chrono::steady_clock::now() - headerAcceptedAt_ < kPacketPatience)
            return;
        awaitingPacket_ = false;
    }
    // A 0xCF frame has no length: it ends where the host's write ended.
    while (!input_.empty() && !awaitingPacket_ && HandleFrame(link, true)) {
    }
}

bool FirstGenDevice::HandleFrame(DeviceLink& link, bool idle) {
    // Resynchronise on the frame head.
    auto head =
        std::search(input_.begin(), input_.end(), std::begin(kFrameHead), std::end(kFrameHead));
    input_.erase(input_.begin(), head);
    if (input_.size() < 3) {
        if (idle) input_.clear();
        return false;
    }
    const uint8_t cmd = input_[2];
    auto need = [&](size_t n) { return input_.size() >= n; };
    auto consume = [&](size_t n) {
        input_.erase(input_.begin(), input_.begin() + static_cast<long>(n));
    };

    switch (cmd) {
        case kCmdReadName: {
            consume(3);
            ReplyPlan plan = PlanReply(cmd);
            std::vector<uint8_t> reply(options_.name.begin(), options_.name.end());
            SendReply(link, reply, plan, 0, 0);
            return true;
        }
        case kCmdReadData: {
            if (!need(4)) return false;
            consume(4);
            ReplyPlan plan = PlanReply(cmd);
            if (dataArea_.empty())
                SendReply(link, {kReplyHead[0], kReplyHead[1], kStatusNoData, 0, 0, 0}, plan, 2,
                          kWrongStatus);
            else
                SendReply(link, dataArea_, plan, 2, kWrongStatus);
            return true;
        }
        case kCmdWriteData: {
            if (!idle) return false;
            bool ok = input_.back() == kFrameEnd;
            if (ok) dataArea_.assign(input_.begin() + 3, input_.end() - 1);
            input_.clear();
            Status(link, cmd, ok ? kStatusDataStored : kStatusRejected);
            return true;
        }
        case kCmdEnterUpgrade: {
            if (!need(9)) return false;
            const uint8_t* p = input_.data() + 3;
            int kind = std::equal(p, p + 5, options_.unlockWholeFile.begin()) ? 0
                       : std::equal(p, p + 5, options_.unlockOther.begin())   ? 1
                                                                              : -1;
            bool ok = kind >= 0 && input_[8] == kFrameEnd;
            consume(9);
            if (ok) unlockedKind_ = kind;
            Status(link, cmd, ok ? kStatusUpgradeMode : kStatusRejected);
            return true;
        }
        case kCmdErase: {
            if (!need(9)) return false;
            uint32_t address = Le32(input_.data() + 3);
            uint8_t count = input_[7];
            bool ok = input_[8] == kFrameEnd && unlockedKind_ >= 0;
            if (ok && unlockedKind_ == 0)
                ok = address == kAppBase &&
                     (count == kEraseCountDevType8 || count == kEraseCountOther);
            if (ok && unlockedKind_ == 1) ok = address == 0 && count == 0;
            consume(9);
            if (ok) {
                const int ms = unlockedKind_ == 0 || options_.dataEraseMs < 0
                                   ? options_.eraseMs
                                   : options_.dataEraseMs;
                if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                ++erasesAnswered_;
                EraseFlash();
                erased_ = true;
                nextAddress_ = unlockedKind_ == 0 ? kAppBase : 0;
                nextIndex_ = 0;
                anyStored_ = false;
            }
            Status(link, cmd, ok ? kStatusEraseDone : kStatusRejected);
            return true;
        }
        case kCmdBlockHeader: {
            if (!need(10)) return false;
            uint32_t address = Le32(input_.data() + 3);
            uint32_t length = input_[7] | (input_[8] << 8);
            bool ok = input_[9] == kFrameEnd && erased_ && length > kPacketTrailer;
            // The next block, or the last one again when the host retries it.
            ok = ok && (address == nextAddress_ || (anyStored_ && address == lastAddress_));
            consume(10);
            if (ok) {
                int index = static_cast<int>(address == nextAddress_ ? nextIndex_ : nextIndex_ - 1);
                if (SilentAt(index)) silent_ = true;
                awaitingPacket_ = true;
                headerAcceptedAt_ = std::chrono::steady_clock::now();
                packetAddress_ = address;
                packetLength_ = length;
            }
            Status(link, cmd, ok ? kStatusHeaderAccepted : kStatusRejected);
            return true;
        }
        case kCmdEndUpgrade: {
            if (!need(4)) return false;
            consume(4);
            ended_ = true;
            Status(link, cmd, 0x85);
            return true;
        }
        default:
            consume(1);
            return true;
    }
}

void FirstGenDevice::HandlePacket(DeviceLink& link) {
    awaitingPacket_ = false;
    const uint32_t n = packetLength_ - kPacketTrailer;
    const uint8_t* block = input_.data();
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) sum += block[i];
    uint32_t index = block[n + 4] | (block[n + 5] << 8);
    bool retry = anyStored_ && packetAddress_ == lastAddress_;
    uint32_t wantIndex = retry ? nextIndex_ - 1 : nextIndex_;
    bool ok = Le32(block + n) == sum && index == (wantIndex & 0xFFFF);
    if (ok) {
        StoreFlash(packetAddress_, block, n);
        if (!retry) {
            lastAddress_ = packetAddress_;
            nextAddress_ = packetAddress_ + n;
            ++nextIndex_;
            anyStored_ = true;
        }
    }
    input_.erase(input_.begin(), input_.begin() + packetLength_);
    Status(link, FaultRule::kDataPacket, ok ? kStatusBlockStored : kStatusRejected);
    if (ok) BlockStored(static_cast<int>(wantIndex), link);
}

}  // namespace kestrix::sim
