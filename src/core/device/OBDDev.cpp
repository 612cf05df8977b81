#include "core/device/OBDDev.h"

#include <algorithm>

#include "core/device/ReplyFraming.h"
#include "core/platform/Clock.h"
#include "core/platform/PassThruPresence.h"

namespace kestrix {

using namespace newgen;
using platform::TickCount;
using platform::TicksSince;

namespace {
constexpr uint32_t kSendTimeoutMs = 2000;
// A reply wait is taken in slices so that a cancel or a closed channel is seen promptly; an
// empty slice is not yet a failure.
constexpr uint32_t kReceiveSliceMs = 100;
// How a capture names the interface's channel: the port name the panels list it under, and
// its bus speed.
constexpr const char* kPassThruPortName = platform::PassThruPresence::kPortName;
constexpr uint32_t kObdBaudRate = CManChannel::kBaudRate;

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

COBDDev::~COBDDev() {
    ClosePort();
}

std::shared_ptr<CManChannel> COBDDev::Channel() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_ ? channel_ : nullptr;
}

bool COBDDev::OpenPort(int) {
    FollowRunCancel();
    std::shared_ptr<CManChannel> channel;
    uint64_t closes = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        channel = channel_;
        closes = closes_;
    }
    // Loading the library and opening the interface take their time (a failed load even waits
    // for the user to read its notice): ClosePort and IsPortOpen must not wait behind them, so
    // the lock is not held meanwhile.
    if (!channel) channel.reset(new CManChannel(), ChannelCloser{});
    j2534::Id connection = 0;
    const bool connected =
        channel->Open("") == j2534::kNoError && channel->Connect(connection) == j2534::kNoError;
    std::shared_ptr<CManChannel> dropped;  // closed outside the lock, after it is released
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connected || closes_ != closes) {
        // A channel that could not open goes, so the next open loads the library afresh; so
        // does one that a ClosePort meanwhile asked to be rid of.
        dropped = std::move(channel);
        if (channel_ == dropped) channel_.reset();
        return false;
    }
    channel_ = std::move(channel);
    connection_ = connection;
    open_ = true;
    tap_.Opened(kPassThruPortName, kObdBaudRate);
    return true;
}

bool COBDDev::ClosePort() {
    std::shared_ptr<CManChannel> channel;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        channel = std::move(channel_);
        if (open_) tap_.Closed();
        open_ = false;
        ++closes_;
    }
    return true;  // `channel` goes here, or with the last operation still using it
}

bool COBDDev::IsPortOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

int COBDDev::FindDevice(std::string wantedName) {
    if (!OpenPort(0)) return find_result::kNoAnswer;
    uint8_t ident[kIdentBufferSize] = {};
    if (!ReadDevIdent(ident)) return find_result::kNoAnswer;
    if (!ModelMatches(wantedName, ModelOf(ident, sizeof ident))) return find_result::kOtherModel;
    devName_ = wantedName;
    return find_result::kFound;
}

int COBDDev::SendBytes(const uint8_t* data, uint32_t length) {
    uint32_t start = TickCount();
    if (Cancelled()) return 0;
    for (;;) {
        if (TicksSince(start) > kSendWindowMs) return -1;
        auto channel = Channel();
        if (channel &&
            channel->Send(connection_, data, length, kSendTimeoutMs) == j2534::kNoError) {
            tap_.Sent(data, length, 0, length);
            return 1;
        }
        if (!Pause(kSendRetryPauseMs)) return 0;
    }
}

int COBDDev::ReceiveFrame(uint8_t* buffer, uint8_t expectedCommand, uint32_t timeoutMs) {
    NewGenFrameReader reader(buffer, kReplyBufferSize, expectedCommand);
    uint32_t start = TickCount();
    if (Cancelled()) return 0;
    for (;;) {
        uint32_t elapsed = TicksSince(start);
        if (elapsed > timeoutMs) {
            NoteReceiveFailed(reader.Received() > 0);
            return -1;
        }
        auto channel = Channel();
        if (!channel) {
            NoteFault(LinkFault::PortGone);
            return -1;
        }
        size_t length = 0;
        // The library's own read time-out does the waiting, in slices so that a cancel or a
        // closed channel is seen promptly; an empty slice is not yet a failure.
        const uint32_t wait = std::min(kReceiveSliceMs, timeoutMs - elapsed + 1);
        const uint32_t asked = TickCount();
        uint8_t* const into = reader.Tail();
        j2534::Status status = channel->Receive(connection_, into, reader.Room(), length, wait);
        if (status == j2534::kErrBufferEmpty || status == j2534::kErrTimeout) {
            // A library may answer "nothing" at once instead of waiting: poll it at a gentle pace
            // rather than spinning through a long wait.
            const uint32_t spent = TicksSince(asked);
            if (spent < wait && !Pause(std::min(wait - spent, kFramePauseMs))) return 0;
            if (Cancelled()) return 0;
            continue;
        }
        if (status != j2534::kNoError) {
            NoteFault(LinkFault::PortGone);
            return -1;
        }
        tap_.Received(into, static_cast<uint32_t>(length));
        switch (reader.Commit(static_cast<uint32_t>(length))) {
            case NewGenFrameReader::State::Invalid:
                NoteFault(LinkFault::Garbled);
                return -1;
            case NewGenFrameReader::State::Complete:
                return static_cast<int>(reader.Length());
            case NewGenFrameReader::State::NeedMore:
                break;
        }
        if (Cancelled()) return 0;
    }
}

}  // namespace kestrix
