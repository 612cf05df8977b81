/*
 * Implements the new-generation loader protocol. Each command builds a payload, and Exchange
 * frames it, sends it, pauses and receives one reply into reply_, repeating as AttemptRules allow.
 * The reply is then read as data, as an acknowledgement (Acknowledged, AckExchange), or as a
 * status mapped through an Outcomes table (StatusExchange). Rules, fixed at construction, set
 * queue clearing, pauses and time-outs, and the virtual hooks JudgeModel, OnProbePortOpened,
 * OnOtherModel and Reconnect let a variant change how the device is found and reconnected.
 * EnsureConnected reconnects a closed port, except while FindDevice runs (finding_). RegionNumber
 * and RegionBase derive the target region from updateKind_ and regionTable_.
 */
#include "core/device/STM32DevNew.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/platform/LocalTime.h"

namespace kestrix {

using namespace newgen;
using std::chrono::milliseconds;

namespace {

// Turns a duration into the millisecond count the port primitives take.
uint32_t Ms(milliseconds d) {
    return static_cast<uint32_t>(d.count());
}

// The sizes are compared first, so std::equal never reads past the end of b; each character goes
// through unsigned char before std::tolower.
bool EqualIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Where ReadIdTable stores a piece naming "ID<k>": the first name a piece contains wins.
struct IdSlot {
    const char* name;
    size_t slot;
};
// For example, a piece containing "ID5" fills slot 2, and one containing "ID3" fills slot 4.
constexpr IdSlot kIdSlots[] = {{"ID1", 0}, {"ID2", 1}, {"ID3", 4}, {"ID4", 5},
                               {"ID5", 2}, {"ID6", 3}, {"ID7", 6}};

// Resets a flag when the scope ends, however it ends.
class FlagScope {
  public:
    // FindDevice uses this, so finding_ drops again on each of its several return paths.
    explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~FlagScope() { flag_ = false; }

  private:
    bool& flag_;
};

}  // namespace

CSTM32DevNew::Rules CSTM32DevNew::DefaultRules() {
    return Rules{
        .nameReadPause = kPauseAfterNameRead,
        .nameReadClearsEachAttempt = true,
        .eraseClearsQueues = true,
        .eraseTimeout = kEraseTimeout,
        .blockTimeout = kBlockTimeout,
        .restartClearsQueues = true,
        .waitReadyClearsQueues = false,
        .waitReadyPause = kPauseAfterSend,
    };
}

CSTM32DevNew::CSTM32DevNew() : CSTM32DevNew(DefaultRules()) {}

CSTM32DevNew::CSTM32DevNew(const Rules& rules) : rules_(rules) {
    Port.Tap().SetFamily("newgen");
}

CSTM32DevNew::~CSTM32DevNew() {
    // Queues are cleared only while the port is still open, right before it closes.
    if (Port.IsOpen()) {
        ClearQueues();
        Port.Close();
    }
}

void CSTM32DevNew::EnsureConnected() {
    // Without the finding_ check, FindDevice's own probing exchanges on a closed port would call
    // Reconnect, and through it FindDevice again.
    if (finding_ || Port.IsOpen()) return;
    Reconnect();
}

void CSTM32DevNew::Reconnect() {
    // FindDevice forgets the name unless it finds the device; the next try needs it again.
    const std::string name = devName_;
    if (FindDevice(name) != find_result::kFound) devName_ = name;
}

uint32_t CSTM32DevNew::RegionNumber() const {
    // Kinds outside the region range mean a whole-file image and give 0; any other kind maps to
    // its kind number minus 1.
    if (updateKind_ < kFirstRegionKind || updateKind_ > kLastRegionKind) return 0;
    return updateKind_ - 1;
}

uint32_t CSTM32DevNew::RegionBase() const {
    if (RegionNumber() == 0) return 0;
    // The table holds kRegionRecordSize-byte records, indexed from the first region kind; each
    // record begins with a little-endian 32-bit base address.
    return Le32(regionTable_ + kRegionRecordSize * (updateKind_ - kFirstRegionKind));
}

uint32_t CSTM32DevNew::DataLength(int replyLength) const {
    // The number of data bytes in a reply of replyLength bytes, once the frame's overhead is taken
    // off.
    return static_cast<uint32_t>(replyLength) - kReplyOverhead;
}

int CSTM32DevNew::Exchange(const std::vector<uint8_t>& payload, milliseconds pause,
                           milliseconds timeout, const AttemptRules& rules) {
    // The frame is built once and sent unchanged on every attempt.
    const std::vector<uint8_t> frame = BuildFrame(payload);
    BeginExchange();
    for (int attempt = 0; attempt < rules.attempts; ++attempt) {
        NoteAttempt(attempt, rules.attempts);
        if (rules.clearQueuesEachAttempt) ClearQueues();
        // A cancel seen before sending returns kCancelledAtStart, not kCancelled, so that the
        // Outcomes tables can tell the two apart.
        if (rules.cancelChecked && Cancelled()) return kCancelledAtStart;
        int sent = SendBytes(frame.data(), static_cast<uint32_t>(frame.size()));
        // A failed send (-1) uses up this attempt and moves on to the next; 0 means the send saw
        // the cancel.
        if (sent == -1) continue;
        if (sent == 0) return kCancelled;
        if (pause.count() > 0) Pause(Ms(pause));
        // Zeroing reply_ keeps bytes of an earlier, longer reply from showing through a shorter
        // one.
        reply_.fill(0);
        if (rules.zeroBeforeReceive) std::memset(rules.zeroBeforeReceive, 0, 4);
        // The command byte is passed so the reply that echoes it can be recognised; every caller's
        // payload starts with its command, so payload[0] exists.
        int n = ReceiveFrame(reply_.data(), payload[0], Ms(timeout));
        if (n == -1) continue;
        if (n == 0) return kCancelled;
        return n;
    }
    // Reached only when every attempt failed to send or got no reply, e.g. kAttempts receives that
    // all timed out.
    return kFailed;
}

int CSTM32DevNew::Exchange(const std::vector<uint8_t>& payload, milliseconds pause,
                           milliseconds timeout) {
    return Exchange(payload, pause, timeout, AttemptRules{});
}

bool CSTM32DevNew::AckExchange(const std::vector<uint8_t>& payload, milliseconds pause,
                               milliseconds timeout) {
    int n = Exchange(payload, pause, timeout);
    // n > 0 rules out kCancelled, kFailed and kCancelledAtStart, all of which read as false.
    return n > 0 && Acknowledged(n);
}

bool CSTM32DevNew::Acknowledged(int replyLength) {
    uint8_t status = 0;
    if (IsAck(reply_.data(), replyLength, &status)) return true;
    // A reply of acknowledgement length that is not an acknowledgement is a refusal carrying the
    // device's status byte; a reply of any other length is noted as garbled.
    if (replyLength == static_cast<int>(kAckLength))
        NoteFault(LinkFault::Refused, status);
    else
        NoteFault(LinkFault::Garbled);
    return false;
}

int CSTM32DevNew::StatusExchange(const std::vector<uint8_t>& payload, milliseconds pause,
                                 milliseconds timeout, const AttemptRules& rules,
                                 const Outcomes& outcomes) {
    int n = Exchange(payload, pause, timeout, rules);
    switch (n) {
        case kCancelledAtStart:
            return outcomes.cancelledAtStart;
        case kCancelled:
            return outcomes.cancelled;
        case kFailed:
            return outcomes.failed;
        default:
            // Any positive length is a reply; it is accepted only if it is an acknowledgement.
            return Acknowledged(n) ? result::kAccepted : outcomes.refused;
    }
}

DeviceCapabilities CSTM32DevNew::Capabilities() const {
    return {
        .timeStamp = true,
        .regionTable = true,
        .imageCheck = true,
        .eraseDone = result::kAccepted,
        .checkPassed = {result::kAccepted, result::kAccepted},
    };
}

int CSTM32DevNew::FindDevice(std::string wantedName) {
    FlagScope finding(finding_);
    int found = find_result::kNoAnswer;
    if (IsPortOpen()) ClosePort();
    // The name is forgotten until a match stores it again; Reconnect puts it back when the search
    // fails.
    devName_.clear();
    if (ScanPorts(/*cdcOnly=*/false) == 0) return find_result::kNoAnswer;
    for (int32_t port : foundPorts_) {
        // Negative entries and ports that fail to open are skipped without probing.
        if (port < 0 || !Port.Open(static_cast<uint32_t>(port), baudRate_)) continue;
        OnProbePortOpened();
        uint8_t ident[kIdentBufferSize] = {};
        if (!ReadDevIdent(ident)) {
            Port.Close();
            continue;
        }
        // JudgeModel is virtual, so a variant decides what counts as a match and may store a
        // different name.
        switch (JudgeModel(wantedName, ModelOf(ident, sizeof ident))) {
            case Verdict::Match:
                portNumber_ = port;
                return find_result::kFound;
            // On Stop the port stays open and PortNumber points to it, although the model is not
            // the one wanted.
            case Verdict::Stop:
                portNumber_ = port;
                return find_result::kOtherModel;
            case Verdict::TryNext:
                // Once a port has answered with another model, a search that ends without a match
                // reports kOtherModel rather than kNoAnswer.
                found = find_result::kOtherModel;
                OnOtherModel(port);
                Port.Close();
                break;
        }
    }
    return found;
}

bool CSTM32DevNew::ModelMatches(const std::string& wantedName, const std::string& model) {
    // Looking for the programmer code, any model containing it matches, with case respected.
    if (wantedName == kProgrammerCode) return model.find(kProgrammerCode) != std::string::npos;
    return EqualIgnoringCase(model, wantedName) || (wantedName == kPq380 && model == kPq370);
}

std::string CSTM32DevNew::ModelOf(const uint8_t* ident, size_t size) {
    const char* text = reinterpret_cast<const char*>(ident);
    // strnlen stops at size when the buffer has no terminator; with no "|" the whole text is the
    // model, e.g. "PQ380|..." gives "PQ380".
    const std::string whole(text, strnlen(text, size));
    return whole.substr(0, whole.find(kModelEnd));
}

CSTM32DevNew::Verdict CSTM32DevNew::JudgeModel(const std::string& wantedName,
                                               const std::string& model) {
    if (!ModelMatches(wantedName, model)) {
        // Looking for any programmer, the first other model to answer ends the search.
        return wantedName == kProgrammerCode ? Verdict::Stop : Verdict::TryNext;
    }
    devName_ = wantedName;
    return Verdict::Match;
}

bool CSTM32DevNew::OpenNumbered(int portNumber) {
    // PortNumber is reset first, so a failed open leaves no port number behind.
    portNumber_ = -1;
    if (portNumber < 0 || !Port.Open(static_cast<uint32_t>(portNumber), baudRate_)) return false;
    portNumber_ = portNumber;
    return true;
}

bool CSTM32DevNew::OpenPort(int portNumber) {
    ClosePort();
    FollowRunCancel();
    return OpenNumbered(portNumber);
}

bool CSTM32DevNew::ClosePort() {
    ClearQueues();
    Port.Close();
    return true;
}

bool CSTM32DevNew::IsPortOpen() {
    return Port.IsOpen();
}

int CSTM32DevNew::ReadDevName(std::string& name) {
    // The ordinary name read: the rules' pause and reply time-out, with kAttempts attempts.
    return AskName(name, rules_.nameReadPause, rules_.replyTimeout, kAttempts);
}

int CSTM32DevNew::ReadDevNameWithin(std::string& name, uint32_t replyWindowMs) {
    // One attempt with no pause, waiting only replyWindowMs for the answer.
    return AskName(name, kNoPause, milliseconds(replyWindowMs), 1);
}

int CSTM32DevNew::AskName(std::string& name, milliseconds pause, milliseconds timeout,
                          int attempts) {
    name.clear();
    // When attempts do not each clear the queues, they are cleared once here, before the first
    // attempt.
    if (!rules_.nameReadClearsEachAttempt) ClearQueues();
    int n = Exchange(
        {kCmdReadIdent}, pause, timeout,
        {.attempts = attempts, .clearQueuesEachAttempt = rules_.nameReadClearsEachAttempt});
    int answer;
    if (n == kCancelled) {
        answer = result::kNameCancelled;
    } else if (n == kFailed) {
        answer = result::kNameFailed;
    } else if (n > static_cast<int>(kAckLength)) {
        const char* data = reinterpret_cast<const char*>(reply_.data() + kDataOffset);
        // The name stops at the first zero byte, at the data's end, or after kNameMax bytes,
        // whichever comes first.
        name.assign(data, strnlen(data, std::min<size_t>(DataLength(n), kNameMax)));
        answer = name_result::kRead;
    } else if (n == static_cast<int>(kAckLength)) {
        // The device's status byte. Statuses 0 and 1 would read as "cancelled" and "name read".
        const int status = reply_[kPayloadOffset];
        answer = status > name_result::kRead ? status : result::kNameFailed;
    } else {
        // Any reply shorter than an acknowledgement.
        answer = result::kNameShortReply;
    }
    // The queues are cleared after every outcome, cancel and failure included.
    ClearQueues();
    return answer;
}

bool CSTM32DevNew::ReadSmallData(uint8_t command, uint8_t* buffer) {
    int n =
        Exchange({command}, kPauseAfterSend, rules_.replyTimeout, {.zeroBeforeReceive = buffer});
    if (n <= 0) return false;
    // A reply no longer than an acknowledgement carries no data: the result is whether it
    // acknowledged, and the buffer keeps its first 4 bytes zeroed.
    if (n <= static_cast<int>(kAckLength)) return Acknowledged(n);
    // The caller's buffer holds 32 bytes; a longer reply is cut there.
    std::memcpy(buffer, reply_.data() + kDataOffset,
                std::min<size_t>(DataLength(n), kIdentBufferSize));
    ClearQueues();
    return true;
}

bool CSTM32DevNew::ReadDevIdent(uint8_t* buffer) {
    if (!buffer) return false;
    // ReadAuxInfo does not clear the queues first; the identification read does.
    ClearQueues();
    return ReadSmallData(kCmdReadIdent, buffer);
}

bool CSTM32DevNew::ReadAuxInfo(uint8_t* buffer) {
    if (!buffer) return false;
    return ReadSmallData(kCmdReadAuxInfo, buffer);
}

bool CSTM32DevNew::ReadIdTable(std::array<std::string, 7>& texts) {
    int n = Exchange({kCmdReadIdTable}, kPauseAfterSend, rules_.replyTimeout);
    if (n <= 0) return false;
    // An acknowledgement-only reply leaves every text unchanged and returns whether it
    // acknowledged.
    if (n <= static_cast<int>(kAckLength)) return IsAck(reply_.data(), n, nullptr);
    const char* data = reinterpret_cast<const char*>(reply_.data() + kDataOffset);
    const std::string text(data, strnlen(data, std::min<size_t>(DataLength(n), kIdTableMax)));
    size_t from = 0;
    // The text is split at "|" into pieces; with <s> standing for kIdValueSeparator,
    // "ID1<s>A|ID5<s>B" fills slot 0 with "A" and slot 2 with "B".
    for (;;) {
        size_t end = text.find(kModelEnd, from);
        const std::string piece =
            text.substr(from, end == std::string::npos ? std::string::npos : end - from);
        for (const IdSlot& id : kIdSlots) {
            // The seventh slot is filled only when the rules say the table has ID7.
            if (id.slot == 6 && !rules_.idTableHasId7) continue;
            if (piece.find(id.name) == std::string::npos) continue;
            size_t dash = piece.find(kIdValueSeparator);
            // A piece with no separator is stored whole.
            texts[id.slot] = dash == std::string::npos ? piece : piece.substr(dash + 1);
            break;
        }
        if (end == std::string::npos) break;
        // A trailing "|" gives an empty last piece, which matches no name and changes nothing.
        from = end + 1;
    }
    ClearQueues();
    return true;
}

bool CSTM32DevNew::ReadDataBlock(uint8_t* buffer, uint32_t& length) {
    if (!buffer) return false;
    int n = Exchange({kCmdReadData}, kPauseAfterSend, rules_.replyTimeout);
    if (n <= 0) return false;
    if (n <= static_cast<int>(kAckLength)) {
        length = 0;  // an acknowledgement carries no data
        return IsAck(reply_.data(), n, nullptr);
    }
    length = DataLength(n);
    // The buffer must have room for the whole data part of the reply, which is copied uncut.
    std::memcpy(buffer, reply_.data() + kDataOffset, length);
    ClearQueues();
    return true;
}

bool CSTM32DevNew::WriteDataBlock(const uint8_t* data, uint32_t length) {
    // The payload's length must fit the frame's 16-bit field.
    if ((!data && length) || length > kMaxPayload - 3) return false;
    std::vector<uint8_t> payload{kCmdWriteData};
    PutLe16(payload, length);
    // The zero-length case sends only the command byte and the 16-bit length.
    if (length) payload.insert(payload.end(), data, data + length);
    return AckExchange(payload, kNoPause, rules_.replyTimeout);
}

int CSTM32DevNew::EnterUpgradeMode() {
    // The new-generation loader has no upgrade mode, so this always returns kNoUpgradeMode.
    return result::kNoUpgradeMode;
}

int CSTM32DevNew::EraseFlash() {
    if (rules_.eraseClearsQueues) ClearQueues();
    std::vector<uint8_t> payload{kCmdErase};
    // The erase is addressed to the region's base, which is 0 for a whole-file image.
    PutLe32(payload, RegionBase());
    return StatusExchange(payload, kPauseAfterSend, rules_.eraseTimeout, {.cancelChecked = true},
                          kEraseOutcomes);
}

int CSTM32DevNew::WriteFlashBlock(const uint8_t* image, uint32_t blockLength, uint32_t offset,
                                  uint32_t blockIndex) {
    // The block must fit the payload alongside the command byte, the block header and the 16-bit
    // sum.
    if ((!image && blockLength) || blockLength > kMaxPayload - 1 - kBlockHeader - kBlockSumSize)
        return result::kTransferFailed;
    const uint8_t* block = image + offset;
    std::vector<uint8_t> payload{kCmdWriteBlock};
    payload.reserve(1 + kBlockHeader + blockLength + kBlockSumSize);
    // A whole-file image goes to address 0 throughout: the index alone tells the position.
    PutLe32(payload, RegionNumber() ? RegionBase() + offset : 0);
    PutLe16(payload, blockIndex);
    payload.insert(payload.end(), block, block + blockLength);
    // The sum covers the block's bytes only, not the address or the index.
    PutLe16(payload, BlockSum16(block, blockLength));
    // A capture keeps the block's bytes out of its file unless asked to keep images.
    capture::PortTap::BodyMark body(Tap(), static_cast<uint32_t>(payload.size() + kFrameOverhead),
                                    static_cast<uint32_t>(kPayloadOffset + 1 + kBlockHeader),
                                    blockLength);
    return StatusExchange(payload, kNoPause, rules_.blockTimeout, {.cancelChecked = true},
                          kTransferOutcomes);
}

bool CSTM32DevNew::EndUpgrade() {
    // Runs even after a cancelled transfer: the loader must hear that the upgrade is over. The
    // run's cancel so far is set aside for this exchange only (a cancel asked for meanwhile
    // still breaks it off); the run stays cancelled afterwards.
    SetAsideRunCancel();
    std::vector<uint8_t> payload{kCmdEndUpgrade};
    PutLe32(payload, RegionBase());
    const bool ended = AckExchange(payload, kPauseAfterSend, rules_.replyTimeout);
    FollowRunCancel();
    return ended;
}

bool CSTM32DevNew::SendTimeStamp() {
    const std::tm local = platform::LocalCalendarTime(std::time(nullptr));
    char text[80];  // room for any int the format could meet
    std::snprintf(text, sizeof text, "%04d-%02d-%02d-%02d-%02d-%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // The payload is sized and zero-filled first; the command byte and then kTimeStampLength bytes
    // of the formatted text are written into it.
    std::vector<uint8_t> payload(1 + kTimeStampLength);
    payload[0] = kCmdTimeStamp;
    std::memcpy(payload.data() + 1, text, kTimeStampLength);
    return AckExchange(payload, kPauseAfterSend, rules_.replyTimeout);
}

bool CSTM32DevNew::ReadRegionTable(uint8_t* table) {
    if (!table) return false;
    ClearQueues();
    int n = Exchange({kCmdReadRegions}, kPauseAfterSend, rules_.replyTimeout);
    if (n <= 0) return false;
    if (n <= static_cast<int>(kAckLength)) return Acknowledged(n);
    // The table follows a count byte; a longer one is cut, a shorter one leaves zeros.
    const size_t size = std::min<size_t>(DataLength(n) - 1, kRegionTableSize);
    // The table is zeroed first, so any part the reply does not cover reads as 0.
    std::memset(table, 0, kRegionTableSize);
    std::memcpy(table, reply_.data() + kRegionDataOffset, size);
    ClearQueues();
    return true;
}

int CSTM32DevNew::CheckImage(const uint8_t* image, uint32_t length) {
    // The check value lies 16 bytes before the image's end: a shorter image has none.
    if (!image || length < kCheckValueFromEnd) return result::kTransferFailed;
    std::vector<uint8_t> payload{kCmdCheckImage};
    // The payload is the command, the region's tag, and then the check value read little-endian
    // from the image; with length 1000 it comes from bytes 984 to 987.
    const std::vector<uint8_t> tag = RegionTag(RegionNumber());
    payload.insert(payload.end(), tag.begin(), tag.end());
    PutLe32(payload, Le32(image + length - kCheckValueFromEnd));
    return StatusExchange(payload, kNoPause, kCheckImageTimeout, {.cancelChecked = true},
                          kTransferOutcomes);
}

int CSTM32DevNew::SelectRegion() {
    // The region number is sent as a single byte.
    const std::vector<uint8_t> payload{kCmdSelectRegion, static_cast<uint8_t>(RegionNumber())};
    return StatusExchange(payload, kNoPause, rules_.replyTimeout, {.cancelChecked = true},
                          kTransferOutcomes);
}

int CSTM32DevNew::RestartToLoader(uint32_t delayMs) {
    if (rules_.restartClearsQueues) ClearQueues();
    std::vector<uint8_t> payload{kCmdRestart};
    // The delay is sent to the device and also serves as the reply time-out, e.g. 500 ms for both.
    PutLe32(payload, delayMs);
    return StatusExchange(payload, kNoPause, milliseconds(delayMs), AttemptRules{},
                          kRestartOutcomes);
}

int CSTM32DevNew::WaitLoaderReady() {
    if (rules_.waitReadyClearsQueues) ClearQueues();
    // Repeated up to kWaitReadyAttempts times; the variant's rules choose the pause and whether
    // queues are cleared once beforehand.
    return StatusExchange({kCmdWaitReady}, rules_.waitReadyPause, kWaitReadyTimeout,
                          {.attempts = kWaitReadyAttempts}, kRestartOutcomes);
}

int CSTM32DevNew::SwitchToLoader() {
    // The queues are cleared before every attempt, so a late reply to an earlier attempt cannot be
    // taken for this one's.
    return StatusExchange({kCmdSwitchToLoader}, kPauseAfterSwitch, kSwitchTimeout,
                          {.attempts = kSwitchAttempts, .clearQueuesEachAttempt = true},
                          kRestartOutcomes);
}

}  // namespace kestrix
