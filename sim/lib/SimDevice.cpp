/*
 * Parses the comma-separated fault text into Faults, turns those faults into one ReplyPlan per
 * answer, sends each reply as its plan says, and keeps the image the host wrote. A family asks
 * PlanReply for a plan each time it answers a command, then passes that plan with the reply to
 * SendReply; it calls StoreFlash and BlockStored as blocks arrive. Every access to flash_ holds
 * flashMutex_, so Flash() can be read while blocks are being stored.
 */
#include "SimDevice.h"

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace kestrix::sim {

namespace {

// "data" gives kDataPacket. Anything else must be entirely hexadecimal in 0..0xFFFF: "C1" gives
// 193, while "C1x" and "-1" fail.
bool ParseHex(const std::string& s, int& out) {
    if (s == "data") {
        out = FaultRule::kDataPacket;
        return true;
    }
    // Without this check, strtol would consume nothing, leave end on the terminator and report 0
    // as a success.
    if (s.empty()) return false;
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 16);
    if (*end != '\0' || v < 0 || v > 0xFFFF) return false;
    out = static_cast<int>(v);
    return true;
}

// Decimal in 0..1000000, with the same check for an empty string and trailing characters.
bool ParseInt(const std::string& s, int& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (*end != '\0' || v < 0 || v > 1000000) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

// Builds a local result and assigns `out` only at the end, so a failed parse leaves `out` as it
// was and `error` names the item that failed. Empty items, as in "a,,b" or a trailing comma, are
// skipped.
bool Faults::Parse(const std::string& text, Faults& out, std::string* error) {
    Faults result;
    std::stringstream items(text);
    std::string item;
    auto fail = [&](const std::string& why) {
        if (error) *error = "fault '" + item + "': " + why;
        return false;
    };
    while (std::getline(items, item, ',')) {
        if (item.empty()) continue;
        if (item == "split-all") {
            result.splitAll = true;
            continue;
        }
        if (item == "read-no-wait") {
            result.readNoWait = true;
            continue;
        }
        if (item == "read-empty-ok") {
            result.readEmptyOk = true;
            continue;
        }
        if (item == "read-count-extra") {
            result.readCountExtra = true;
            continue;
        }
        auto colon = item.find(':');
        if (colon == std::string::npos) return fail("expected NAME:VALUE");
        std::string name = item.substr(0, colon);
        std::string rest = item.substr(colon + 1);
        if (name == "api-version") {
            result.apiVersion = rest;
            continue;
        }
        // These items take a bare decimal with no command or occurrence, e.g. "delay-all:20" sets
        // delayAllMs to 20.
        if (name == "silent-from-block" || name == "unplug-after-block" || name == "delay-all" ||
            name == "open-hold") {
            int v = 0;
            if (!ParseInt(rest, v)) return fail("expected a decimal number");
            if (name == "silent-from-block") result.silentFromBlock = v;
            if (name == "unplug-after-block") result.unplugAfterBlock = v;
            if (name == "delay-all") result.delayAllMs = v;
            if (name == "open-hold") result.openHoldMs = v;
            continue;
        }
        FaultRule rule;
        if (name == "drop")
            rule.action = FaultAction::Drop;
        else if (name == "wrong")
            rule.action = FaultAction::WrongStatus;
        else if (name == "split")
            rule.action = FaultAction::Split;
        else if (name == "delay")
            rule.action = FaultAction::Delay;
        else if (name == "refuse")
            rule.action = FaultAction::Refuse;
        else
            return fail("unknown fault");
        // For "delay:C0@0=300", cmd is "C0", occ is "0" and value is "300"; without "=", value
        // stays empty.
        auto at = rest.find('@');
        if (at == std::string::npos) return fail("expected COMMAND@OCCURRENCE");
        std::string cmd = rest.substr(0, at);
        std::string occ = rest.substr(at + 1);
        std::string value;
        if (auto eq = occ.find('='); eq != std::string::npos) {
            value = occ.substr(eq + 1);
            occ = occ.substr(0, eq);
        }
        if (!ParseHex(cmd, rule.command)) return fail("bad command");
        if (!ParseInt(occ, rule.occurrence)) return fail("bad occurrence");
        // For "split:data@0=5/3", splitAt becomes 3 and value becomes "5", the gap. A split point
        // of 0 is refused because 0 already means half the reply.
        if (rule.action == FaultAction::Split) {
            if (auto slash = value.find('/'); slash != std::string::npos) {
                if (!ParseInt(value.substr(slash + 1), rule.splitAt) || rule.splitAt == 0)
                    return fail("bad split point");
                value = value.substr(0, slash);
            }
        }
        // Status values (wrong, refuse) are hexadecimal and the others decimal. An empty value
        // leaves 0, which the plan reads as the default.
        if (!value.empty()) {
            bool ok =
                (rule.action == FaultAction::WrongStatus || rule.action == FaultAction::Refuse)
                    ? ParseHex(value, rule.value)
                    : ParseInt(value, rule.value);
            if (!ok) return fail("bad value");
        }
        // Rules keep their order, and duplicates are kept; every one that matches an answer
        // applies.
        result.rules.push_back(rule);
    }
    out = std::move(result);
    return true;
}

// Counts answers per command from 0, and the count advances even when the reply ends up dropped or
// silenced. Every matching rule applies in order: Delay values add to delayAllMs, while a later
// Split, WrongStatus or Refuse overwrites an earlier one's fields. A split value of 0 falls back
// to a 20 ms gap.
ReplyPlan SimDevice::PlanReply(int command) {
    ReplyPlan plan;
    int occurrence = seen_[command]++;
    plan.delayMs = faults_.delayAllMs;
    if (faults_.splitAll) plan.splitGapMs = 20;
    if (silent_) plan.send = false;
    for (const FaultRule& r : faults_.rules) {
        if (r.command != command || r.occurrence != occurrence) continue;
        switch (r.action) {
            case FaultAction::Drop:
                plan.send = false;
                break;
            case FaultAction::WrongStatus:
                plan.wrongStatus = true;
                plan.statusValue = r.value;
                break;
            case FaultAction::Split:
                plan.splitGapMs = r.value > 0 ? r.value : 20;
                plan.splitAt = r.splitAt;
                break;
            case FaultAction::Delay:
                plan.delayMs += r.value;
                break;
            case FaultAction::Refuse:
                plan.refuse = true;
                plan.statusValue = r.value;
                break;
        }
    }
    return plan;
}

// The reply is taken by value so that its status byte can be changed. A statusValue of 0 uses the
// family's own wrong value, and an offset past the reply leaves the reply as it was. The delay
// comes before any byte is sent.
void SimDevice::SendReply(DeviceLink& link, std::vector<uint8_t> reply, const ReplyPlan& plan,
                          size_t statusOffset, uint8_t wrongStatus) {
    if (!plan.send) return;
    if (plan.wrongStatus && statusOffset < reply.size())
        reply[statusOffset] =
            plan.statusValue ? static_cast<uint8_t>(plan.statusValue) : wrongStatus;
    if (plan.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(plan.delayMs));
    // A splitAt is used only inside the reply: with 10 bytes, splitAt 3 sends 3 bytes and then 7,
    // and splitAt 12 sends 5 and 5. A one-byte reply is never split.
    if (plan.splitGapMs > 0 && reply.size() > 1) {
        const size_t half = plan.splitAt > 0 && static_cast<size_t>(plan.splitAt) < reply.size()
                                ? static_cast<size_t>(plan.splitAt)
                                : reply.size() / 2;
        link.Send(reply.data(), half);
        std::this_thread::sleep_for(std::chrono::milliseconds(plan.splitGapMs));
        link.Send(reply.data() + half, reply.size() - half);
        return;
    }
    link.Send(reply.data(), reply.size());
}

// Unplug is called for the scripted block and again for every later index stored.
void SimDevice::BlockStored(int blockIndex, DeviceLink& link) {
    blocksStored_.fetch_add(1);
    if (faults_.unplugAfterBlock >= 0 && blockIndex >= faults_.unplugAfterBlock) link.Unplug();
}

// Writing to the same address again replaces the earlier bytes.
void SimDevice::StoreFlash(uint32_t address, const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(flashMutex_);
    flash_[address].assign(data, data + size);
}

void SimDevice::EraseFlash() {
    std::lock_guard<std::mutex> lock(flashMutex_);
    flash_.clear();
    blocksStored_ = 0;
}

// Flattens the blocks starting from the lowest address and fills gaps with 0xFF. With 4 bytes at
// 0x1000 and 2 at 0x1008, the result is 10 bytes long and bytes 4..7 are 0xFF. Where blocks
// overlap, the higher address wins.
std::vector<uint8_t> SimDevice::Flash() const {
    std::lock_guard<std::mutex> lock(flashMutex_);
    std::vector<uint8_t> out;
    if (flash_.empty()) return out;
    uint32_t base = flash_.begin()->first;
    for (const auto& [address, bytes] : flash_) {
        size_t at = address - base;
        if (out.size() < at + bytes.size()) out.resize(at + bytes.size(), 0xFF);
        std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<long>(at));
    }
    return out;
}

}  // namespace kestrix::sim
