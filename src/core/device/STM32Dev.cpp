/*
 * Drives the first-generation loader over a serial port: finding and opening the port, reading the
 * handheld's name, moving data blocks, and the upgrade steps of unlock, erase, block writes and
 * end. Each exchange sends a frame built from the protocol's head, command and end bytes, then
 * collects the answer through a FirstGenReplyReader in ReceiveReply. ReceiveReply stops on a full
 * reply, a quiet gap, the timeout or cancellation. Most retried exchanges drain the link first, so
 * late bytes from a failed attempt are not read as the next answer. A send result of -1 repeats
 * the attempt and 0 abandons it.
 */
#include "core/device/STM32Dev.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/device/FirstGenProtocol.h"
#include "core/device/ReplyFraming.h"
#include "core/platform/Clock.h"

namespace kestrix {

using namespace firstgen;

namespace {

// Writes v low byte first, so 0x08004000 becomes 00 40 00 08.
void PutLe32(uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
    at[2] = static_cast<uint8_t>(v >> 16);
    at[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t Ms(milliseconds d) {
    return static_cast<uint32_t>(d.count());
}

}  // namespace

DeviceCapabilities CSTM32Dev::Capabilities() const {
    // Quick erase is offered only for the kPq310 device type, and a finished erase is reported as
    // result::kDone, the code StatusCommand returns on a match.
    return {
        .reportsName = true,
        .upgradeMode = true,
        .quickErase = static_cast<int32_t>(devType_) == dev_type::kPq310,
        .eraseDone = result::kDone,
    };
}

// The wanted name is ignored: the first scanned CDC port that opens at baudRate_ is taken, without
// asking the handheld anything.
int CSTM32Dev::FindDevice(std::string) {
    if (IsPortOpen()) ClosePort();
    if (ScanPorts(/*cdcOnly=*/true) == 0) return find_result::kNoAnswer;
    for (int32_t port : foundPorts_) {
        if (Port.Open(static_cast<uint32_t>(port), baudRate_)) {
            portNumber_ = port;
            return find_result::kFound;
        }
    }
    return find_result::kNoAnswer;
}

bool CSTM32Dev::OpenPort(int portNumber) {
    // Any open port is closed and portNumber_ is cleared first, so a failed open leaves no port
    // recorded; a negative number fails without trying.
    ClosePort();
    FollowRunCancel();
    portNumber_ = -1;
    if (portNumber < 0 || !Port.Open(static_cast<uint32_t>(portNumber), baudRate_)) return false;
    portNumber_ = portNumber;
    return true;
}

int CSTM32Dev::ExchangeName(uint8_t* buffer, int& count, int attempts, uint32_t pauseMs,
                            uint32_t timeoutMs) {
    // The name request is three bytes long with no end byte, unlike the other frames here.
    const uint8_t frame[] = {kFrameHead[0], kFrameHead[1], kCmdReadName};
    BeginExchange();
    for (int attempt = 0; attempt < attempts; ++attempt) {
        NoteAttempt(attempt, attempts);
        // Cancellation is checked before each attempt. A retry first drains the link and fails if
        // the drain is cancelled.
        if (Cancelled()) return result::kNameCancelledAtStart;
        if (attempt > 0 && !DrainUntilQuiet()) return result::kNameFailed;
        int sent = SendBytes(frame, sizeof frame);
        if (sent == -1) continue;
        if (sent == 0) return result::kNameFailed;
        if (pauseMs > 0) Pause(pauseMs);
        // Capacity and wanted length are both kNameReadMax. A full-length name ends the wait at
        // once, a shorter one ends after kNameQuietGap of silence, and extra bytes are not judged.
        FirstGenReplyReader reader(buffer, kNameReadMax, kNameReadMax);
        int n = ReceiveReply(reader, timeoutMs, Ms(kNameQuietGap), /*trailingCheck=*/false);
        // A result of -1 means nothing arrived and the attempt is repeated; 0 means cancelled. Any
        // nonzero count is taken as the name, even a short one.
        if (n == -1) continue;
        if (n == 0) return result::kNameFailed;
        count = n;
        return name_result::kRead;
    }
    return result::kNameFailed;
}

int CSTM32Dev::ReadDevName(std::string& name) {
    return ReadName(name, kAttempts, Ms(kPauseAfterSend), Ms(kReplyTimeout));
}

// Makes a single attempt with no pause after sending, bounded only by the caller's reply window.
int CSTM32Dev::ReadDevNameWithin(std::string& name, uint32_t replyWindowMs) {
    return ReadName(name, 1, 0, replyWindowMs);
}

// The buffer starts zeroed, so the name ends at the first zero byte, or at kNameBufferSize if the
// handheld sent none.
int CSTM32Dev::ReadName(std::string& name, int attempts, uint32_t pauseMs, uint32_t timeoutMs) {
    uint8_t buffer[kNameBufferSize] = {};
    int count = 0;
    int r = ExchangeName(buffer, count, attempts, pauseMs, timeoutMs);
    if (r != name_result::kRead) return r;
    name.assign(reinterpret_cast<const char*>(buffer),
                strnlen(reinterpret_cast<const char*>(buffer), sizeof buffer));
    return name_result::kRead;
}

bool CSTM32Dev::ReadDevIdent(uint8_t* buffer) {
    // Only the first four bytes are cleared, but the exchange may write up to kNameReadMax bytes
    // into the caller's buffer, which must have room for them.
    if (!buffer) return false;
    std::memset(buffer, 0, 4);
    int count = 0;
    if (ExchangeName(buffer, count, kAttempts, Ms(kPauseAfterSend), Ms(kReplyTimeout)) !=
        name_result::kRead) {
        return false;
    }
    // Kept as the name this handheld reported, for the record of the upgrade.
    devName_.assign(reinterpret_cast<const char*>(buffer),
                    strnlen(reinterpret_cast<const char*>(buffer), 32));
    return true;
}

bool CSTM32Dev::ReadDataBlock(uint8_t* buffer, uint32_t& length) {
    // This method neither drains nor checks for cancellation: each attempt simply resends the
    // request.
    if (!buffer) return false;
    const uint8_t frame[] = {kFrameHead[0], kFrameHead[1], kCmdReadData, kFrameEnd};
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int sent = SendBytes(frame, sizeof frame);
        if (sent == -1) continue;
        if (sent == 0) return false;
        Pause(Ms(kPauseAfterSend));
        int n = ReceiveAny(buffer, kDataBufferSize, Ms(kReplyTimeout));
        if (n == -1) continue;
        if (n == 0) return false;
        ClearQueues();
        // A no-data status answer has its first four bytes zeroed while length keeps the count
        // received; for example, a 3-byte B4 96 <no data> comes back as zeros with length 3.
        if (n >= 3 && buffer[0] == kReplyHead[0] && buffer[1] == kReplyHead[1] &&
            buffer[2] == kStatusNoData)
            std::memset(buffer, 0, 4);
        length = static_cast<uint32_t>(n);
        return true;
    }
    return false;
}

bool CSTM32Dev::WriteDataBlock(const uint8_t* data, uint32_t length) {
    // The frame must fit the loader's 2048-byte buffer with its 4 framing bytes.
    if ((!data && length) || length + 4 > kDataBufferSize) return false;
    std::vector<uint8_t> frame = {kFrameHead[0], kFrameHead[1], kCmdWriteData};
    frame.insert(frame.end(), data, data + length);
    frame.push_back(kFrameEnd);
    std::vector<uint8_t> reply(kDataBufferSize);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int sent = SendBytes(frame.data(), static_cast<uint32_t>(frame.size()));
        if (sent == -1) continue;
        if (sent == 0) return false;
        // The reply buffer is cleared on every attempt, so bytes from an earlier answer cannot
        // match the stored status.
        std::fill(reply.begin(), reply.end(), 0);
        int n = ReceiveAny(reply.data(), kDataBufferSize, Ms(kReplyTimeout));
        if (n == -1) continue;
        if (n == 0) return false;
        ClearQueues();
        // After 0xCF only the first three bytes count, whatever the length.
        if (reply[0] == kReplyHead[0] && reply[1] == kReplyHead[1] && reply[2] == kStatusDataStored)
            return true;
    }
    // Reached after kAttempts answers other than the stored status, or after repeated empty reads;
    // refused writes are resent without draining.
    return false;
}

// Sends one command frame and waits for a status reply of exactly kStatusReplyLength bytes. It
// returns kDone on a match; kCancelled on cancellation, an abandoned send or a failed drain; and
// kFailed after kAttempts refusals or empty reads.
int CSTM32Dev::StatusCommand(const uint8_t* frame, uint32_t frameLength, uint8_t status,
                             uint32_t timeoutMs, bool pauseAfterRefusal) {
    uint8_t reply[kReplyBufferSize];
    BeginExchange();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        NoteAttempt(attempt, kAttempts);
        if (Cancelled()) return result::kCancelled;
        if (attempt > 0 && !DrainUntilQuiet()) return result::kCancelled;
        int sent = SendBytes(frame, frameLength);
        if (sent == -1) continue;
        if (sent == 0) return result::kCancelled;
        Pause(Ms(kPauseAfterSend));
        std::memset(reply, 0, sizeof reply);
        FirstGenReplyReader reader(reply, sizeof reply, kStatusReplyLength);
        int n = ReceiveStatus(reader, timeoutMs);
        if (n == -1) continue;
        if (n == 0) return result::kCancelled;
        ClearQueues();
        if (reader.IsStatus(status)) return result::kDone;
        NoteRefusal(reader);
        // Of the callers here, only the unlock passes true, which gives the loader
        // kPauseAfterRefusedUnlock before the next try.
        if (pauseAfterRefusal) Pause(Ms(kPauseAfterRefusedUnlock));
    }
    return result::kFailed;
}

int CSTM32Dev::EnterUpgradeMode() {
    // The chosen unlock code is copied in from index 3, and the end byte is then set at index 8,
    // the ninth and last byte.
    const auto& unlock = updateKind_ == 0 ? unlock_.wholeFile : unlock_.other;
    uint8_t frame[9] = {kFrameHead[0], kFrameHead[1], kCmdEnterUpgrade};
    std::memcpy(frame + 3, unlock.data(), unlock.size());
    frame[8] = kFrameEnd;
    return StatusCommand(frame, sizeof frame, kStatusUpgradeMode, Ms(kReplyTimeout), true);
}

int CSTM32Dev::EraseFlash() {
    // By default the address and count are zero and the wait is kEraseTimeoutOther; an updateKind_
    // of 0 puts kAppBase and a count byte in the frame and waits kEraseTimeoutWholeFile.
    uint8_t frame[9] = {kFrameHead[0], kFrameHead[1], kCmdErase, 0, 0, 0, 0, 0, kFrameEnd};
    uint32_t timeout = Ms(kEraseTimeoutOther);
    if (updateKind_ == 0) {
        PutLe32(frame + 3, kAppBase);
        frame[7] = static_cast<int32_t>(devType_) == dev_type::kPq310 ? kEraseCountDevType8
                                                                      : kEraseCountOther;
        timeout = Ms(kEraseTimeoutWholeFile);
    }
    return StatusCommand(frame, sizeof frame, kStatusEraseDone, timeout, false);
}

// Sends one flash block in two steps, each answered by a status reply. First comes a 10-byte
// header holding the head, command, 32-bit address, 16-bit packet length and end byte. Then comes
// the packet: the block bytes, their 32-bit byte sum and the 16-bit block index.
int CSTM32Dev::WriteFlashBlock(const uint8_t* image, uint32_t blockLength, uint32_t offset,
                               uint32_t blockIndex) {
    uint8_t header[10] = {kFrameHead[0], kFrameHead[1], kCmdBlockHeader};
    // When updateKind_ is 0, addresses count from kAppBase (offset 0x400 gives kAppBase + 0x400);
    // otherwise the offset in the image is sent as is.
    PutLe32(header + 3, updateKind_ == 0 ? kAppBase + offset : offset);
    const uint32_t packetLength = blockLength + kPacketTrailer;
    // The packet length is sent in 16 bits, low byte first, so blockLength + kPacketTrailer must
    // stay below 65536.
    header[7] = static_cast<uint8_t>(packetLength);
    header[8] = static_cast<uint8_t>(packetLength >> 8);
    header[9] = kFrameEnd;

    std::vector<uint8_t> packet(image + offset, image + offset + blockLength);
    // The checksum is the plain byte sum modulo 2^32: bytes 01 02 FF give 0x102, stored as 02 01
    // 00 00.
    uint32_t sum = 0;
    for (uint8_t b : packet) sum += b;
    packet.resize(packetLength);
    PutLe32(packet.data() + blockLength, sum);
    // The block index follows the sum, low byte first, at blockLength + 4 and blockLength + 5.
    packet[blockLength + 4] = static_cast<uint8_t>(blockIndex);
    packet[blockLength + 5] = static_cast<uint8_t>(blockIndex >> 8);

    // A capture keeps the block's bytes out of its file unless asked to keep images.
    capture::PortTap::BodyMark body(Tap(), packetLength, 0, blockLength);
    uint8_t reply[kReplyBufferSize];
    BeginExchange();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        NoteAttempt(attempt, kAttempts);
        // Unlike StatusCommand, an attempt does not test Cancelled itself; a retry gives up only
        // when the drain reports cancellation.
        if (attempt > 0 && !DrainUntilQuiet()) return result::kBlockCancelled;
        int sent = SendBytes(header, sizeof header);
        if (sent == -1) continue;
        if (sent == 0) return result::kBlockCancelled;
        std::memset(reply, 0, sizeof reply);
        FirstGenReplyReader headerReply(reply, sizeof reply, kStatusReplyLength);
        int n = ReceiveStatus(headerReply, Ms(kReplyTimeout));
        if (n == -1) continue;
        if (n == 0) return result::kBlockCancelled;
        ClearQueues();
        if (!headerReply.IsStatus(kStatusHeaderAccepted)) {
            NoteRefusal(headerReply);
            continue;
        }

        sent = SendBytes(packet.data(), packetLength);
        if (sent == -1) continue;
        if (sent == 0) return result::kBlockCancelled;
        std::memset(reply, 0, sizeof reply);
        FirstGenReplyReader packetReply(reply, sizeof reply, kStatusReplyLength);
        n = ReceiveStatus(packetReply, Ms(kBlockDataTimeout));
        if (n == -1) continue;
        if (n == 0) return result::kBlockCancelled;
        ClearQueues();
        if (packetReply.IsStatus(kStatusBlockStored)) return result::kBlockStored;
        // A refused packet is sent again only after its header has been resent and accepted.
        NoteRefusal(packetReply);
    }
    return result::kBlockFailed;
}

bool CSTM32Dev::EndUpgrade() {
    const uint8_t frame[] = {kFrameHead[0], kFrameHead[1], kCmdEndUpgrade, kFrameEnd};
    bool sent = false;
    // Only the send is retried: 0 gives up, 1 ends the loop, and any other result, such as -1,
    // tries again.
    for (int attempt = 0; attempt < kAttempts && !sent; ++attempt) {
        int r = SendBytes(frame, sizeof frame);
        if (r == 0) return false;
        sent = r == 1;
    }
    // The loader's answer to the end of an upgrade is read and not examined.
    uint8_t reply[kReplyBufferSize] = {};
    ReceiveAny(reply, sizeof reply, Ms(kReplyTimeout));
    return sent;
}

// Collects one reply until it is complete, the link stays quiet for quietEndsMs after the first
// bytes, the timeout passes, or the run is cancelled. It returns the byte count even for a short
// reply, 0 on cancellation before a complete reply, and -1 when nothing arrived.
int CSTM32Dev::ReceiveReply(FirstGenReplyReader& reader, uint32_t timeoutMs, uint32_t quietEndsMs,
                            bool trailingCheck) {
    const uint32_t start = platform::TickCount();
    if (Cancelled()) return 0;
    int pieces = 0;
    for (;;) {
        // elapsed is measured before the read, so one more read is still made once the deadline
        // has passed.
        const uint32_t elapsed = platform::TicksSince(start);
        if (reader.Room() > 0) {
            int n = TransportRead(reader.Tail(), reader.Room());
            if (n > 0) {
                reader.Commit(static_cast<uint32_t>(n));
                ++pieces;
            }
        }
        if (reader.Complete()) break;
        if (Cancelled()) return 0;
        if (elapsed > timeoutMs) break;
        // The +1 keeps the wait at 1 ms or more when elapsed equals timeoutMs; for example, a 500
        // ms timeout with 200 ms elapsed waits up to 301 ms.
        const uint32_t left = timeoutMs - elapsed + 1;
        if (reader.Count() > 0 && quietEndsMs > 0) {
            if (!WaitForInput(std::min(quietEndsMs, left))) break;
        } else {
            WaitForInput(left);
        }
    }
    if (!reader.Complete() && Cancelled()) return 0;
    // Bytes that follow a whole reply closely belong to it: the reply is too long.
    const uint32_t gap = Ms(pieces > 1 ? kSplitReplyTrailingGap : kReplyTrailingGap);
    // A gap of 0 reads at once without waiting. The check stops when the buffer is full or a read
    // brings nothing, and any bytes it adds make the reply Overlong.
    while (trailingCheck && reader.Complete() && reader.Room() > 0 &&
           (gap == 0 || WaitForInput(gap))) {
        int n = TransportRead(reader.Tail(), reader.Room());
        if (n <= 0) break;
        reader.Commit(static_cast<uint32_t>(n));
    }
    // A short reply is still returned with its count, and the caller's IsStatus or name handling
    // decides whether it is acceptable.
    if (reader.Count() > 0) return static_cast<int>(reader.Count());
    NoteReceiveFailed(false);
    return -1;
}

void CSTM32Dev::NoteRefusal(const FirstGenReplyReader& reply) {
    // A reply with the loader's head carries its status in the third byte.
    if (!reply.Overlong() && reply.Count() >= 3 && reply.Data()[0] == kReplyHead[0] &&
        reply.Data()[1] == kReplyHead[1])
        NoteFault(LinkFault::Refused, reply.Data()[2]);
    else
        NoteFault(LinkFault::Garbled);
}

int CSTM32Dev::ReceiveStatus(FirstGenReplyReader& reader, uint32_t timeoutMs) {
    return ReceiveReply(reader, timeoutMs, 0, /*trailingCheck=*/true);
}

// Clears the queues and discards readable bytes, returning true once kDrainQuiet passes with no
// input, or once kDrainLimit is reached. It returns false only on cancellation.
bool CSTM32Dev::DrainUntilQuiet() {
    const uint32_t start = platform::TickCount();
    uint8_t scrap[256];
    for (;;) {
        ClearQueues();
        while (TransportRead(scrap, sizeof scrap) > 0) {
        }
        if (Cancelled()) return false;
        if (platform::TicksSince(start) >= Ms(kDrainLimit)) return true;
        if (!WaitForInput(Ms(kDrainQuiet))) return !Cancelled();
    }
}

// Always reports success, whether or not a port was open.
bool CSTM32Dev::ClosePort() {
    Port.Close();
    return true;
}

bool CSTM32Dev::IsPortOpen() {
    return Port.IsOpen();
}
// These steps do nothing on this generation: each returns at once with true or a fixed result
// code, without touching the port or its arguments.
bool CSTM32Dev::SendTimeStamp() {
    return true;
}
bool CSTM32Dev::ReadRegionTable(uint8_t*) {
    return true;
}
int CSTM32Dev::CheckImage(const uint8_t*, uint32_t) {
    return result::kNoImageCheck;
}
int CSTM32Dev::RestartToLoader(uint32_t) {
    return result::kNothingToDo;
}
int CSTM32Dev::WaitLoaderReady() {
    return result::kNothingToDo;
}
int CSTM32Dev::SwitchToLoader() {
    return result::kNoLoaderSwitch;
}

}  // namespace kestrix
