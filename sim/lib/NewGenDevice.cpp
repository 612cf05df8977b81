/*
 * The simulated new-generation loader. Feed gathers host bytes, finds each frame by its head,
 * checks its length, sum and tail, and passes intact frames to Dispatch. Dispatch either applies a
 * refusal from the fault plan or calls Handle, which returns an Answer: a status, reply data,
 * whether to reply at all, and an action to run after the reply. Erase opens an upgrade on a
 * region or base 0. Block then takes blocks in index order at consecutive offsets, Check compares
 * the region tag and a value near the end of the written bytes, and End closes the upgrade. While
 * a restart is pending, frames are counted but not answered, and textMutex_ guards the time stamp
 * and the data area.
 */
#include "NewGenDevice.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "core/device/NewGenProtocol.h"

namespace kestrix::sim {

using namespace kestrix::newgen;

namespace {

// The longest payload the simulated loader takes; a longer length field is line noise and the
// parser looks for the next frame head instead of waiting for it.
constexpr size_t kMaxHostPayload = 4096;

// Where the time stamp "YYYY-MM-DD-hh-mm-ss" has its dashes.
bool IsTimeStamp(const uint8_t* text, size_t n) {
    if (n != kTimeStampLength) return false;
    for (size_t i = 0; i < n; ++i) {
        bool dash = i == 4 || i == 7 || i == 10 || i == 13 || i == 16;
        // text[i] is unsigned, so the value passed to std::isdigit stays within the range it
        // accepts.
        if (dash ? text[i] != '-' : !std::isdigit(text[i])) return false;
    }
    return true;
}

// How many bytes at the end of `input` could begin a frame head still being received.
size_t PartialHead(const std::vector<uint8_t>& input) {
    // Tries the longest suffix first and stops one byte short of a full head, which std::search
    // would already have found. If the input ends with the head's first two bytes, keep 2 matches
    // and Feed keeps those two bytes.
    for (size_t keep = std::min(input.size(), sizeof kFrameHead - 1); keep > 0; --keep) {
        if (std::equal(input.end() - static_cast<long>(keep), input.end(), kFrameHead)) return keep;
    }
    return 0;
}

}  // namespace

std::vector<NewGenDevice::Region> NewGenDevice::DefaultRegions() {
    std::vector<Region> regions;
    // Region i starts at 0x08020000 + i * 0x100000 and is 1 MiB long, so region 2 starts at
    // 0x08220000.
    for (uint32_t i = 0; i < kRegionCountInTable; ++i)
        regions.push_back({0x08020000 + i * 0x00100000, 0x00100000});
    return regions;
}

NewGenDevice::NewGenDevice(Options options, Faults faults)
    : SimDevice(std::move(faults)), options_(std::move(options)) {
    // The region reply always describes exactly kRegionCountInTable entries, so regions beyond
    // that are dropped, and SelectRegion's numbers stay within the table.
    if (options_.regions.size() > kRegionCountInTable) options_.regions.resize(kRegionCountInTable);
}

void NewGenDevice::Reset() {
    // Back from a re-enumeration: the loader is up and has forgotten any half-received frame.
    input_.clear();
    // Clearing readyAt_ ends any pending restart, so Restarting() is false at once.
    readyAt_ = {};
}

std::string NewGenDevice::TimeStamp() const {
    std::lock_guard<std::mutex> lock(textMutex_);
    return timeStamp_;
}

std::vector<uint8_t> NewGenDevice::DataArea() const {
    std::lock_guard<std::mutex> lock(textMutex_);
    return dataArea_;
}

bool NewGenDevice::Restarting() const {
    // A default time point lies in the past, so a device that has not restarted is always ready.
    return std::chrono::steady_clock::now() < readyAt_;
}

void NewGenDevice::BeginRestart(uint32_t delayMs) {
    restarts_.fetch_add(1);
    // The device ignores frames for the host's delay plus the boot time. With a delay of 200 and
    // bootMs 300, that is 500 ms after the reply.
    readyAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs) +
               std::chrono::milliseconds(options_.bootMs);
}

NewGenDevice::Answer NewGenDevice::Refusal(uint8_t status) {
    Answer a;
    a.status = status;
    return a;
}

NewGenDevice::Answer NewGenDevice::Data(std::vector<uint8_t> data) {
    Answer a;
    a.data = std::move(data);
    return a;
}

void NewGenDevice::Feed(const uint8_t* data, size_t size, DeviceLink& link) {
    input_.insert(input_.end(), data, data + size);
    for (;;) {
        auto head =
            std::search(input_.begin(), input_.end(), std::begin(kFrameHead), std::end(kFrameHead));
        if (head == input_.end()) {
            // With no head in the buffer, everything is dropped except a tail that may start a
            // head, so a head split across two writes is still found.
            input_.erase(input_.begin(), input_.end() - static_cast<long>(PartialHead(input_)));
            return;
        }
        input_.erase(input_.begin(), head);
        // The head and the length field must both be present before the length can be read.
        if (input_.size() < kPayloadOffset) return;
        const size_t n = Le16(input_.data() + kLengthOffset);
        if (n == 0 || n > kMaxHostPayload) {
            // Only the first head byte is dropped, so a real head inside the rejected bytes is
            // found on the next pass.
            input_.erase(input_.begin());
            continue;
        }
        // The frame is complete only when the payload and the frame overhead have both arrived.
        if (input_.size() < n + kFrameOverhead) return;
        const uint8_t* frame = input_.data();
        const uint8_t* payload = frame + kPayloadOffset;
        const bool intact =
            Le32(payload + n) == FrameSum(payload, n) &&
            std::equal(std::begin(kFrameTail), std::end(kFrameTail), payload + n + kSumSize);
        const uint8_t command = payload[0];
        std::vector<uint8_t> args(payload + 1, payload + n);
        // The frame is consumed before any reply or restart, so each frame is handled at most
        // once.
        input_.erase(input_.begin(), input_.begin() + static_cast<long>(n + kFrameOverhead));
        if (Restarting()) {  // nobody is listening yet
            framesWhileRestarting_.fetch_add(1);
            continue;
        }
        if (!intact) {
            // A damaged frame bypasses the fault plan and gets the bad-sum status with its command
            // echoed.
            const auto reply = ReplyFrame(kStatusBadSum, command);
            link.Send(reply.data(), reply.size());
            continue;
        }
        Dispatch(command, args.data(), args.size(), link);
    }
}

void NewGenDevice::Dispatch(uint8_t command, const uint8_t* args, size_t n, DeviceLink& link) {
    const ReplyPlan plan = PlanReply(command);
    // A planned refusal replaces the handler completely, so no state changes. A status value of
    // zero falls back to kStatusRefused.
    Answer answer = plan.refuse ? Refusal(plan.statusValue ? static_cast<uint8_t>(plan.statusValue)
                                                           : kStatusRefused)
                                : Handle(command, args, n);
    // send is false only for Block's silent fault, which leaves the host with no reply to wait
    // for.
    if (!answer.send) return;
    SendReply(link, ReplyFrame(answer.status, command, answer.data), plan, kPayloadOffset,
              kStatusRefused);
    // The after action runs only once the reply has gone to SendReply, so the host has its answer
    // before a restart or re-enumeration begins.
    if (answer.after) answer.after(link);
}

int NewGenDevice::RegionOf(uint32_t address) const {
    for (size_t i = 0; i < options_.regions.size(); ++i)
        if (options_.regions[i].base == address) return static_cast<int>(i);
    return -1;
}

NewGenDevice::Answer NewGenDevice::Handle(uint8_t command, const uint8_t* args, size_t n) {
    switch (command) {
        case kCmdWaitReady:
            return {};
        case kCmdReadIdent:
            return Data({options_.ident.begin(), options_.ident.end()});
        case kCmdReadAuxInfo:
            return Data(options_.auxInfo);
        case kCmdReadIdTable:
            return Data({options_.idTable.begin(), options_.idTable.end()});
        case kCmdReadRegions: {
            // The reply is a count byte, then 12 bytes per entry: base, size and a zero word.
            // Unused entries are all zeros.
            std::vector<uint8_t> table{kRegionCountInTable};
            for (size_t i = 0; i < kRegionCountInTable; ++i) {
                Region r = i < options_.regions.size() ? options_.regions[i] : Region{0, 0};
                PutLe32(table, r.base);
                PutLe32(table, r.size);
                PutLe32(table, 0);
            }
            return Data(std::move(table));
        }
        case kCmdReadData:
            return Data(DataArea());
        case kCmdWriteData: {
            // The arguments begin with a 16-bit length that must equal the rest. For n = 5, that
            // length must be 3.
            if (n < 2 || Le16(args) != n - 2) return Refusal(kStatusBadParameter);
            std::lock_guard<std::mutex> lock(textMutex_);
            dataArea_.assign(args + 2, args + n);
            return {};
        }
        case kCmdTimeStamp: {
            if (!IsTimeStamp(args, n)) return Refusal(kStatusBadParameter);
            std::lock_guard<std::mutex> lock(textMutex_);
            timeStamp_.assign(args, args + n);
            return {};
        }
        case kCmdSelectRegion:
            // Region numbers are 1-based, so with four regions only 1 to 4 are accepted.
            if (n != 1 || args[0] < 1 || args[0] > options_.regions.size())
                return Refusal(kStatusBadParameter);
            selectedRegion_ = args[0];
            return {};
        case kCmdErase:
            return Erase(args, n);
        case kCmdWriteBlock:
            return Block(args, n);
        case kCmdCheckImage:
            return Check(args, n);
        case kCmdEndUpgrade:
            return End(args, n);
        case kCmdRestart: {
            if (n != 4) return Refusal(kStatusBadParameter);
            const uint32_t delay = Le32(args);
            Answer a;
            // The delay starts only after the acknowledgement has been sent.
            a.after = [this, delay](DeviceLink&) { BeginRestart(delay); };
            return a;
        }
        case kCmdSwitchToLoader: {
            Answer a;
            a.after = [this](DeviceLink& link) {
                restarts_.fetch_add(1);
                link.Reenumerate(options_.reenumerateDownMs);
            };
            return a;
        }
        default:
            return Refusal(kStatusUnknown);
    }
}

NewGenDevice::Answer NewGenDevice::Erase(const uint8_t* args, size_t n) {
    if (n != 4) return Refusal(kStatusBadParameter);
    const uint32_t base = Le32(args);
    // Base 0 erases without a region. region stays -1, so region_ becomes 0, and any other base
    // gets its 1-based region number.
    const int region = base == 0 ? -1 : RegionOf(base);
    if (base != 0 && region < 0) return Refusal(kStatusBadAddress);
    if (options_.eraseMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.eraseMs));
    EraseFlash();
    erased_ = true;
    region_ = static_cast<uint32_t>(region + 1);
    erasedBase_ = base;
    // The first block after an erase must have index 0 and land at offset 0. Flags left from an
    // earlier upgrade are cleared here.
    nextIndex_ = nextOffset_ = 0;
    anyStored_ = false;
    ended_ = false;
    checked_ = false;
    return {};
}

NewGenDevice::Answer NewGenDevice::Block(const uint8_t* args, size_t n) {
    if (n < kBlockHeader + kBlockSumSize) return Refusal(kStatusBadParameter);
    if (!erased_) return Refusal(kStatusNotErased);
    const uint32_t address = Le32(args);
    const uint32_t index = Le16(args + 4);
    const uint8_t* bytes = args + kBlockHeader;
    // The argument layout is address (4 bytes) and index (2 bytes) within the header, then the
    // block bytes, then a 16-bit sum.
    const size_t length = n - kBlockHeader - kBlockSumSize;
    if (Le16(bytes + length) != BlockSum16(bytes, length)) return Refusal(kStatusBadSum);

    // The next block, or the last one again when the host did not hear its answer.
    const bool retry = anyStored_ && index == lastIndex_ && index != (nextIndex_ & 0xFFFF);
    if (!retry && index != (nextIndex_ & 0xFFFF)) return Refusal(kStatusBadIndex);
    const uint32_t offset = retry ? lastOffset_ : nextOffset_;
    const uint32_t base = erasedBase_.load();
    // With a region, each block must follow the previous one. Base 0x08020000 and offset 0x800
    // require address 0x08020800, and without a region every block carries 0.
    if (address != (region_ ? base + offset : 0)) return Refusal(kStatusBadAddress);
    // For a silent fault, the block is neither stored nor answered.
    if (SilentAt(static_cast<int>(retry ? nextIndex_ - 1 : nextIndex_))) {
        silent_ = true;
        Answer quiet;
        quiet.send = false;
        return quiet;
    }
    StoreFlash(base + offset, bytes, length);
    // A retry rewrites the same offset and leaves the counters unchanged. stored is the block's
    // 0-based position in the upgrade.
    const int stored = static_cast<int>(retry ? nextIndex_ - 1 : nextIndex_);
    if (!retry) {
        lastIndex_ = index;
        lastOffset_ = offset;
        nextOffset_ += static_cast<uint32_t>(length);
        ++nextIndex_;
        anyStored_ = true;
    }
    Answer a;
    a.after = [this, stored](DeviceLink& link) { BlockStored(stored, link); };
    return a;
}

NewGenDevice::Answer NewGenDevice::Check(const uint8_t* args, size_t n) {
    if (n != kRegionTagSize + 4) return Refusal(kStatusBadParameter);
    // At least kCheckValueFromEnd bytes must have been written so the value can be read before the
    // end.
    if (!erased_ || nextOffset_ < kCheckValueFromEnd) return Refusal(kStatusBadCheck);
    const std::vector<uint8_t> tag = RegionTag(region_);
    const std::vector<uint8_t> written = Flash();
    // The value is read at nextOffset_ minus kCheckValueFromEnd within the bytes Flash() returns.
    const uint32_t value = Le32(written.data() + nextOffset_ - kCheckValueFromEnd);
    if (!std::equal(tag.begin(), tag.end(), args) || Le32(args + kRegionTagSize) != value)
        return Refusal(kStatusBadCheck);
    checked_ = true;
    return {};
}

NewGenDevice::Answer NewGenDevice::End(const uint8_t* args, size_t n) {
    if (n != 4) return Refusal(kStatusBadParameter);
    const uint32_t base = Le32(args);
    // Ends the upgrade the erase opened; without one (a cancelled run) any known base will do.
    if (erased_ ? base != erasedBase_.load() : (base != 0 && RegionOf(base) < 0))
        return Refusal(kStatusBadAddress);
    // Ending does not require a successful Check.
    ended_ = true;
    return {};
}

}  // namespace kestrix::sim
