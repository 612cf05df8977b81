#include "core/device/OBDDev.h"

#include "core/platform/Clock.h"

namespace kestrix {

using namespace newgen;
using platform::TickCount;
using platform::TicksSince;

namespace {
constexpr uint32_t kSendTimeoutMs = 2000;
// A reply wait is taken in slices so that a cancel or a closed channel is seen promptly; an
// empty slice is not yet a failure.
constexpr uint32_t kReceiveSliceMs = 100;

// The channel closes its interface when the last user lets go of it.
struct ChannelCloser {
    void operator()(CManChannel* channel) const {
        channel->Close();
        delete channel;
    }
};
}  // namespace

// Through the vehicle-communication interface replies take longer, and the loader behind it
// has no seventh identification entry.
CSTM32DevNew::Rules COBDDev::ObdRules() {
    Rules rules = DefaultRules();
    rules.replyTimeout = kObdReplyTimeout;
    rules.idTableHasId7 = false;
    return rules;
}

COBDDev::COBDDev() : CSTM32DevNew(ObdRules()) {}

COBDDev::~COBDDev() { ClosePort(); }

std::shared_ptr<CManChannel> COBDDev::Channel() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_ ? channel_ : nullptr;
}

bool COBDDev::OpenPort(int) {
    CancelRequested = false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!channel_) channel_.reset(new CManChannel(), ChannelCloser{});
    j2534::Id connection = 0;
    if (channel_->Open("") != j2534::kNoError || channel_->Connect(connection) != j2534::kNoError) {
        // A channel that could not open goes, so the next open loads the library afresh.
        channel_.reset();
        return false;
    }
    connection_ = connection;
    open_ = true;
    return true;
}

bool COBDDev::ClosePort() {
    std::shared_ptr<CManChannel> channel;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        channel = std::move(channel_);
        open_ = false;
    }
    return true;  // `channel` goes here, or with the last operation still using it
}

bool COBDDev::IsPortOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

int COBDDev::FindDevice(std::string wantedName) {
    if (!OpenPort(0)) return 1;
    uint8_t ident[kIdentBufferSize] = {};
    if (!ReadDevIdent(ident)) return 1;
    if (!ModelMatches(wantedName, ModelOf(ident, sizeof ident))) return 2;
    DevName = wantedName;
    return 0;
}

int COBDDev::SendBytes(const uint8_t* data, uint32_t length) {
    uint32_t start = TickCount();
    if (Cancelled()) return 0;
    for (;;) {
        if (TicksSince(start) > kSendWindowMs) return -1;
        auto channel = Channel();
        if (channel && channel->Send(connection_, data, length, kSendTimeoutMs) == j2534::kNoError) return 1;
        if (!Pause(kSendRetryPauseMs)) return 0;
    }
}

int COBDDev::ReceiveFrame(uint8_t* buffer, uint8_t expectedCommand, uint32_t timeoutMs) {
    uint32_t expected = kAckLength;
    uint32_t received = 0;
    bool validated = false;
    uint32_t start = TickCount();
    if (Cancelled()) return 0;
    for (;;) {
        uint32_t elapsed = TicksSince(start);
        if (elapsed > timeoutMs) return -1;
        auto channel = Channel();
        if (!channel) return -1;
        size_t length = 0;
        uint32_t wait = std::min(kReceiveSliceMs, timeoutMs - elapsed + 1);
        j2534::Status status =
            channel->Receive(connection_, buffer + received, kReplyBufferSize - received, length, wait);
        if (status == j2534::kErrBufferEmpty || status == j2534::kErrTimeout) {
            if (Cancelled()) return 0;
            continue;
        }
        if (status != j2534::kNoError) return -1;
        received += static_cast<uint32_t>(length);
        if (received >= 7 && !validated) {
            if (buffer[0] != kFrameHead[0] || buffer[1] != kFrameHead[1] || buffer[6] != expectedCommand) return -1;
            validated = true;
            expected = (buffer[3] + 256u * buffer[4]) + 11;
        }
        if (received >= expected) return static_cast<int>(expected);
        if (!Pause(kFramePauseMs)) return 0;
    }
}

}  // namespace kestrix
