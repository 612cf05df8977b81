// The exported entry points of libkestrix-passthru-sim.so and the one simulated interface
// behind them. Everything but the entry points is hidden (see CMakeLists.txt).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "SimPassThru.h"

namespace kestrix::sim {

namespace {

using j2534::Field;
using j2534::Id;
using j2534::PassThruMsg;
using j2534::Status;
using Clock = std::chrono::steady_clock;

// One device, one channel and one filter exist, so Close, Disconnect and the filter calls compare
// against these fixed ids instead of tracking allocations.
constexpr Id kDeviceId = 1;
constexpr Id kChannelId = 1;
constexpr Id kFilterId = 1;
constexpr uint32_t kBaudRate = 500000;
constexpr size_t kCanIdSize = 4;
constexpr size_t kSingleFrameMax = 7;  // ISO 15765 data bytes in one classic CAN frame
// Caps the payload after the 4-byte CAN id, both for written messages and for replies, which Send
// cuts to this length.
constexpr size_t kIsoTpMessageMax = 4095;
constexpr size_t kTextMax = 80;  // the standard's limit for returned texts
constexpr const char* kVersion = "kestrix-sim 1.0";
constexpr const char* kApiVersion = "04.04";

// Reads the first four data bytes as a big-endian CAN id, so 00 00 00 5A gives 0x5A. Every caller
// has checked that DataSize is at least kCanIdSize.
uint32_t CanId(const uint8_t* data) {
    return uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3];
}

// A null out is ignored. The text is cut to 79 characters so that the terminator still fits in 80
// bytes.
void CopyText(char* out, const std::string& text) {
    if (!out) return;
    size_t n = std::min(text.size(), kTextMax - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// One interface with one handheld behind it. Host calls come from any thread; the handheld
// runs on its own worker so that its delays and silences look like a real device's.
class Interface : public DeviceLink {
  public:
    // Joins the worker before the members go away, since Run uses device_ and the queues.
    ~Interface() override { StopWorker(); }

    // The steps run in order. Argument checks come first, then the optional open-hold wait without
    // mutex_ (so ioctls, including the release, can run meanwhile), then the state checks under
    // mutex_.
    Status Open(const void* name, Id* deviceId) {
        if (!deviceId) return Fail(j2534::kErrNullParameter, "no device id given");
        if (name && *static_cast<const char*>(name))
            return Fail(j2534::kErrDeviceNotConnected, "only the default device exists");
        HoldOpen();
        std::unique_lock<std::mutex> lock(mutex_);
        // A second open, including one that has just waited out a hold, fails here rather than
        // starting another worker.
        if (open_) return Fail(j2534::kErrDeviceInUse, "device already open");
        if (unplugged_) {
            // Reenumerate sets replugAt_ to now plus downMs, so down-ms 300 makes opens fail for
            // 300 ms. Unplug sets it to the clock's maximum, so opens keep failing.
            if (Clock::now() < replugAt_)
                return Fail(j2534::kErrDeviceNotConnected, "device unplugged");
            unplugged_ = false;
            if (device_) device_->Reset();  // it came back as after a restart
        }
        // The handheld is made once and kept across close and open, so its flash persists. Setting
        // the device or faults by ioctl resets it, which forces a remake here.
        if (!device_) {
            std::string why;
            if (!MakeDevice(why)) return Fail(j2534::kErrFailed, why);
        }
        open_ = true;
        // A fresh open starts unconnected, with no filter and empty queues, so nothing from an
        // earlier session reaches this one.
        connected_ = false;
        filterSet_ = false;
        rx_.clear();
        inbox_.clear();
        stopping_ = false;
        // Timestamps of received messages count microseconds from this moment.
        openedAt_ = Clock::now();
        // The worker starts only after stopping_ is cleared; the previous StopWorker left it true,
        // and Run would otherwise return at once.
        worker_ = std::thread([this] { Run(); });
        *deviceId = kDeviceId;
        return j2534::kNoError;
    }

    Status Close(Id deviceId) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!open_ || deviceId != kDeviceId)
                return Fail(j2534::kErrInvalidDeviceId, "no such device");
            connected_ =
                false;  // ends waiting reads; the device stays ours until the worker is gone
        }
        // The join happens without the lock because Run needs mutex_ to see stopping_, and a Feed
        // in progress calls Send, which also takes mutex_.
        StopWorker();
        std::lock_guard<std::mutex> lock(mutex_);
        // open_ is cleared only after the join, so a concurrent Open sees the device in use until
        // the worker is gone.
        open_ = false;
        rx_.clear();
        inbox_.clear();
        return j2534::kNoError;
    }

    // Exactly one configuration is accepted: ISO 15765, no flags and 500000 baud. Each mismatch
    // fails with its own status, checked in this order.
    Status Connect(Id deviceId, Id protocolId, Field flags, Field baudRate, Id* channelId) {
        if (!channelId) return Fail(j2534::kErrNullParameter, "no channel id given");
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_ || deviceId != kDeviceId)
            return Fail(j2534::kErrInvalidDeviceId, "no such device");
        if (unplugged_) return Fail(j2534::kErrDeviceNotConnected, "device unplugged");
        if (protocolId != j2534::kProtocolIso15765)
            return Fail(j2534::kErrInvalidProtocolId, "only ISO 15765 is simulated");
        if (flags != 0) return Fail(j2534::kErrNotSupported, "connect flags not simulated");
        if (baudRate != kBaudRate)
            return Fail(j2534::kErrInvalidBaudrate, "the handheld runs 500000");
        // Connecting again clears the filter, so a new StartFilter is needed before Write accepts
        // messages.
        connected_ = true;
        filterSet_ = false;
        *channelId = kChannelId;
        return j2534::kNoError;
    }

    // Received messages are dropped, but inbox_ is kept, so pieces already written are still fed
    // to the handheld. Send then discards the replies because connected_ is false.
    Status Disconnect(Id channelId) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ChannelOk(channelId)) return Fail(j2534::kErrInvalidChannelId, "no such channel");
        connected_ = false;
        filterSet_ = false;
        rx_.clear();
        return j2534::kNoError;
    }

    Status StartFilter(Id channelId, Field type, const PassThruMsg* mask,
                       const PassThruMsg* pattern, const PassThruMsg* flowControl, Id* filterId) {
        // The null checks come before the lock and the channel check, so a null argument reports
        // kErrNullParameter even on a bad channel.
        if (!mask || !pattern || !flowControl || !filterId)
            return Fail(j2534::kErrNullParameter, "filter message missing");
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ChannelOk(channelId)) return Fail(j2534::kErrInvalidChannelId, "no such channel");
        if (type != j2534::kFlowControlFilter)
            return Fail(j2534::kErrNotSupported, "only a flow-control filter is simulated");
        // Each of the three messages must carry exactly a 4-byte CAN id and nothing else.
        for (const PassThruMsg* m : {mask, pattern, flowControl})
            if (m->ProtocolID != j2534::kProtocolIso15765 || m->DataSize != kCanIdSize)
                return Fail(j2534::kErrInvalidMsg, "filter messages carry one CAN id");
        // There is one filter only, so a second start fails until StopFilter, Connect or
        // Disconnect clears filterSet_.
        if (filterSet_) return Fail(j2534::kErrExceededLimit, "one filter only");
        // The flow-control id gates writes. Mask and pattern gate replies in Send, which tests
        // 0xA5 against them: mask 0xFFFFFFFF with pattern 0xA5 lets replies through, while pattern
        // 0x5A drops them all.
        mask_ = CanId(mask->Data);
        pattern_ = CanId(pattern->Data);
        flowControl_ = CanId(flowControl->Data);
        filterSet_ = true;
        *filterId = kFilterId;
        return j2534::kNoError;
    }

    Status StopFilter(Id channelId, Id filterId) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ChannelOk(channelId)) return Fail(j2534::kErrInvalidChannelId, "no such channel");
        if (!filterSet_ || filterId != kFilterId)
            return Fail(j2534::kErrInvalidFilterId, "no such filter");
        filterSet_ = false;
        return j2534::kNoError;
    }

    Status Write(Id channelId, PassThruMsg* msgs, Field* count) {
        if (!msgs || !count) return Fail(j2534::kErrNullParameter, "no messages given");
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ChannelOk(channelId)) return Fail(j2534::kErrInvalidChannelId, "no such channel");
        if (unplugged_) return Fail(j2534::kErrDeviceNotConnected, "device unplugged");
        // On return, *count holds the number of messages accepted. A bad message stops the loop,
        // but earlier ones stay queued and counted, so a failing third of three leaves *count at
        // 2.
        Field wanted = *count;
        *count = 0;
        for (Field i = 0; i < wanted; ++i) {
            const PassThruMsg& msg = msgs[i];
            // A payload may be empty (DataSize exactly 4) and may hold at most 4095 bytes after
            // the id.
            if (msg.ProtocolID != j2534::kProtocolIso15765 || msg.DataSize < kCanIdSize ||
                msg.DataSize > kCanIdSize + kIsoTpMessageMax)
                return Fail(j2534::kErrInvalidMsg, "not an ISO 15765 message");
            if (!filterSet_ || CanId(msg.Data) != flowControl_)
                return Fail(j2534::kErrNoFlowControl, "no flow-control filter for this id");
            lastWritten_ = msg;
            haveLastWritten_ = true;
            // The transmit indication carries only the CAN id. It is queued under the lock before
            // the worker can see the piece, so it always precedes any reply to this message.
            PushRx(j2534::kRxTxIndication, msg.Data, kCanIdSize);
            // Only the bytes after the CAN id go to the handheld, one inbox entry per written
            // message.
            inbox_.emplace_back(msg.Data + kCanIdSize, msg.Data + msg.DataSize);
            ++*count;
            ++writes_;
        }
        changed_.notify_all();
        return j2534::kNoError;
    }

    Status Read(Id channelId, PassThruMsg* msgs, Field* count, Field timeoutMs) {
        if (!msgs || !count) return Fail(j2534::kErrNullParameter, "no message buffer given");
        std::unique_lock<std::mutex> lock(mutex_);
        // Every call is counted, including ones that then fail the channel check, for
        // kSimIoctlCounters.
        ++reads_;
        if (!ChannelOk(channelId)) return Fail(j2534::kErrInvalidChannelId, "no such channel");
        Field wanted = *count;
        *count = 0;
        // An interface that never waits: whatever the time-out, nothing there is said at once.
        if (readNoWait_ && rx_.empty() && !unplugged_)
            return Fail(j2534::kErrBufferEmpty, "nothing received");
        // ... or said as "no error" with no message, the records given cleared.
        if (readEmptyOk_ && rx_.empty() && !unplugged_) {
            std::fill(msgs, msgs + wanted, PassThruMsg{});
            return j2534::kNoError;
        }
        // One that claims a message more than it wrote.
        if (readCountExtra_ && wanted > 0 && !rx_.empty()) {
            msgs[0] = rx_.front();
            rx_.pop_front();
            *count = wanted + 1;
            return j2534::kNoError;
        }
        // The deadline is fixed once, so the waits after partial deliveries share one time-out
        // instead of restarting it.
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (*count < wanted) {
            // An unplug fails the read even after some messages were copied; *count still reports
            // how many were copied.
            if (unplugged_) return Fail(j2534::kErrDeviceNotConnected, "device unplugged");
            if (!rx_.empty()) {
                msgs[(*count)++] = rx_.front();
                rx_.pop_front();
                continue;
            }
            // With a zero time-out the read only drains what is already queued and never waits.
            if (timeoutMs == 0) break;
            // Waking on an unplug or a closed channel lets Close and Unplug end a blocked read at
            // once. A false result means the deadline passed with nothing new.
            if (!changed_.wait_until(lock, deadline, [&] {
                    return !rx_.empty() || unplugged_ || !ChannelOk(channelId);
                }))
                break;
            if (!ChannelOk(channelId)) return Fail(j2534::kErrInvalidChannelId, "channel closed");
        }
        // A full read returns no error, and an empty zero-time-out read returns buffer empty. Any
        // other shortfall, including a partial zero-time-out read, is a time-out, with *count
        // holding what arrived.
        if (*count == wanted) return j2534::kNoError;
        if (timeoutMs == 0 && *count == 0) return Fail(j2534::kErrBufferEmpty, "nothing received");
        return Fail(j2534::kErrTimeout, "fewer messages than asked for");
    }

    // The whole switch runs under mutex_. The release and counters cases also take holdMutex_,
    // always after mutex_, which matches the order InterfaceFaults and HoldOpen use.
    Status Ioctl(Id ioctlId, void* input, void* output) {
        std::lock_guard<std::mutex> lock(mutex_);
        switch (ioctlId) {
            case kIoctlClearRxBuffer:
                rx_.clear();
                return j2534::kNoError;
            case kIoctlClearTxBuffer:
                // Writes are handed over at once, so there is no transmit queue to clear.
                return j2534::kNoError;
            case kSimIoctlSetDevice:
            case kSimIoctlSetFaults: {
                if (!input) return Fail(j2534::kErrNullParameter, "no text given");
                // Reconfiguring is refused while open because the worker uses device_. After close
                // it drops device_ together with its flash.
                if (open_) return Fail(j2534::kErrDeviceInUse, "close the device first");
                std::string text = static_cast<const char*>(input);
                if (ioctlId == kSimIoctlSetDevice) {
                    kind_ = text;
                } else {
                    // The fault text is parsed here only to validate it; MakeDevice and
                    // InterfaceFaults parse it again.
                    Faults parsed;
                    std::string why;
                    if (!Faults::Parse(text, parsed, &why)) return Fail(j2534::kErrFailed, why);
                    faultsText_ = text;
                }
                // From now on MakeDevice and InterfaceFaults use kind_ and faultsText_ as they
                // stand, instead of reading the environment.
                configured_ = true;
                device_.reset();
                return j2534::kNoError;
            }
            case kSimIoctlReadFlash: {
                auto* out = static_cast<SimFlashBuffer*>(output);
                if (!out) return Fail(j2534::kErrNullParameter, "no buffer given");
                // With no handheld made yet, the image is empty and size is 0.
                std::vector<uint8_t> flash = device_ ? device_->Flash() : std::vector<uint8_t>{};
                // size is set before the capacity check, so a caller can retry with a buffer of
                // that length.
                out->size = static_cast<uint32_t>(flash.size());
                if (flash.size() > out->capacity)
                    return Fail(j2534::kErrExceededLimit, "buffer too small");
                if (!flash.empty()) std::memcpy(out->data, flash.data(), flash.size());
                return j2534::kNoError;
            }
            case kSimIoctlReleaseOpen: {
                // A held Open waits with holdMutex_ released and without mutex_, so this case can
                // run and wake it. HoldOpen resets holdReleased_ when it starts, so a release sent
                // before the hold begins has no effect.
                std::lock_guard<std::mutex> hold(holdMutex_);
                holdReleased_ = true;
                holdChanged_.notify_all();
                return j2534::kNoError;
            }
            case kSimIoctlCounters: {
                auto* out = static_cast<SimCounters*>(output);
                if (!out) return Fail(j2534::kErrNullParameter, "no counters given");
                out->reads = reads_;
                out->writes = writes_;
                std::lock_guard<std::mutex> hold(holdMutex_);
                out->openHeld = holding_ ? 1 : 0;
                return j2534::kNoError;
            }
            case kSimIoctlLastWritten: {
                auto* out = static_cast<PassThruMsg*>(output);
                if (!out) return Fail(j2534::kErrNullParameter, "no message given");
                if (!haveLastWritten_) return Fail(j2534::kErrBufferEmpty, "nothing written");
                *out = lastWritten_;
                return j2534::kNoError;
            }
            default:
                return Fail(j2534::kErrInvalidIoctlId, "ioctl not simulated");
        }
    }

    Status LastError(char* out) {
        if (!out) return j2534::kErrNullParameter;
        std::lock_guard<std::mutex> lock(errorMutex_);
        CopyText(out, lastError_);
        return j2534::kNoError;
    }

    // deviceId is not checked, so versions can be read before any open. The api text comes from
    // the fault plan's apiVersion when that is non-empty.
    Status Version(Id deviceId, char* firmware, char* dll, char* api) {
        if (!firmware || !dll || !api) return Fail(j2534::kErrNullParameter, "no text buffer");
        CopyText(firmware, kVersion);
        CopyText(dll, kVersion);
        const Faults faults = InterfaceFaults();
        CopyText(api, faults.apiVersion.empty() ? kApiVersion : faults.apiVersion);
        return j2534::kNoError;
    }

    // A separate mutex lets Fail be called while mutex_ is held without self-deadlock; most entry
    // points do exactly that.
    Status Fail(Status status, const std::string& why) {
        std::lock_guard<std::mutex> lock(errorMutex_);
        lastError_ = why;
        return status;
    }

    // DeviceLink: called by the handheld on the worker.
    void Send(const uint8_t* data, size_t size) override {
        // Runs on the worker while Run has released mutex_. A reply of 8 or more bytes gets a
        // first-frame indication first, so a 20-byte reply queues two messages and a 7-byte reply
        // queues one.
        std::lock_guard<std::mutex> lock(mutex_);
        // Replies are dropped while the channel is down, unplugged or unfiltered, and also when
        // 0xA5 fails the mask and pattern test below.
        if (!connected_ || unplugged_ || !filterSet_) return;
        if ((kRxId & mask_) != (pattern_ & mask_)) return;
        // Overlong replies are cut to 4095 bytes rather than dropped.
        if (size > kIsoTpMessageMax) size = kIsoTpMessageMax;
        // The reply id is 00 00 00 A5, in the same big-endian layout CanId reads.
        uint8_t id[kCanIdSize] = {0, 0, 0, static_cast<uint8_t>(kRxId)};
        if (size > kSingleFrameMax) PushRx(j2534::kRxFirstFrame, id, kCanIdSize);
        PassThruMsg& msg = PushRx(0, id, kCanIdSize);
        if (size) std::memcpy(msg.Data + kCanIdSize, data, size);
        // DataSize is set here because PushRx recorded only the length of the id.
        msg.DataSize = static_cast<Field>(kCanIdSize + size);
        changed_.notify_all();
    }

    // With replugAt_ at the clock's maximum, Open keeps refusing with "device unplugged".
    void Unplug() override { Unplug(Clock::time_point::max()); }
    void Reenumerate(int downMs) override {
        Unplug(Clock::now() + std::chrono::milliseconds(downMs));
    }

  private:
    static constexpr uint32_t kRxId = 0xA5;

    bool ChannelOk(Id channelId) const { return open_ && connected_ && channelId == kChannelId; }

    // The interface's faults, read as the handheld's are (environment or ioctl).
    Faults InterfaceFaults() {
        // Until an ioctl configures the library, the environment is read afresh on each call.
        // Open-hold and apiVersion can therefore change between opens, while the handheld's own
        // faults are fixed when it is made.
        std::lock_guard<std::mutex> lock(mutex_);
        Faults faults;
        std::string text = faultsText_;
        if (!configured_) {
            const char* env = std::getenv(kPassThruSimFaultsEnv);
            text = env ? env : "";
        }
        Faults::Parse(text, faults, nullptr);
        return faults;
    }

    // "open-hold": the open waits (outside the state lock, as a slow interface would) until its
    // time is up or a test releases it.
    void HoldOpen() {
        // The faults are read before any lock, and the wait holds only holdMutex_, so other entry
        // points keep working meanwhile. For example, openHoldMs 2000 delays Open up to 2 s unless
        // kSimIoctlReleaseOpen comes first.
        const Faults faults = InterfaceFaults();
        if (faults.openHoldMs <= 0) return;
        std::unique_lock<std::mutex> hold(holdMutex_);
        holding_ = true;
        holdReleased_ = false;
        holdChanged_.wait_for(hold, std::chrono::milliseconds(faults.openHoldMs),
                              [&] { return holdReleased_; });
        holding_ = false;
    }

    // Called from Open with mutex_ held. The read-fault flags are copied here, so they follow the
    // fault text in force when the handheld was made and persist with it across reopens.
    bool MakeDevice(std::string& why) {
        if (!configured_) {
            const char* kind = std::getenv(kPassThruSimDeviceEnv);
            const char* faults = std::getenv(kPassThruSimFaultsEnv);
            kind_ = kind && *kind ? kind : kPassThruSimDefaultDevice;
            faultsText_ = faults ? faults : "";
        }
        Faults faults;
        if (!Faults::Parse(faultsText_, faults, &why)) return false;
        readNoWait_ = faults.readNoWait;
        readEmptyOk_ = faults.readEmptyOk;
        readCountExtra_ = faults.readCountExtra;
        device_ = MakePassThruSimDevice(kind_, std::move(faults));
        if (!device_) why = "unknown simulated device '" + kind_ + "'";
        return device_ != nullptr;
    }

    // Returns a reference into rx_. std::deque keeps references to existing elements valid across
    // emplace_back, so Send's first-frame push does not disturb earlier entries.
    PassThruMsg& PushRx(Field rxStatus, const uint8_t* data, size_t size) {
        PassThruMsg& msg = rx_.emplace_back();
        msg.ProtocolID = j2534::kProtocolIso15765;
        msg.RxStatus = rxStatus;
        msg.Timestamp = static_cast<Field>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - openedAt_)
                .count());
        std::memcpy(msg.Data, data, size);
        msg.DataSize = static_cast<Field>(size);
        return msg;
    }

    // Both queues are cleared, so nothing from before the unplug is delivered or fed. Waking
    // changed_ ends blocked reads, which then return kErrDeviceNotConnected.
    void Unplug(Clock::time_point replugAt) {
        std::lock_guard<std::mutex> lock(mutex_);
        unplugged_ = true;
        replugAt_ = replugAt;
        rx_.clear();
        inbox_.clear();
        changed_.notify_all();
    }

    // Feeds one piece at a time in write order. mutex_ is released during Feed and OnIdle so that
    // the handheld's Send, which takes mutex_, and its delays do not block host calls.
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || !inbox_.empty(); });
            // stopping_ is checked before the queue, so pieces still waiting when Close comes are
            // never fed; Close then clears them.
            if (stopping_) return;
            std::vector<uint8_t> piece = std::move(inbox_.front());
            inbox_.pop_front();
            lock.unlock();
            device_->Feed(piece.data(), piece.size(), *this);
            // A message ends where the host's write ended: frames without a length are whole.
            if (device_->WantsIdle()) device_->OnIdle(*this);
            lock.lock();
        }
    }

    void StopWorker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // stopping_ is set under the lock before notifying, so Run cannot miss the wake-up.
            // The join also waits for a Feed already in progress.
            stopping_ = true;
            changed_.notify_all();
        }
        if (worker_.joinable()) worker_.join();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread worker_;
    bool stopping_ = false;

    bool configured_ = false;  // set by ioctl; otherwise the environment decides
    std::string kind_;
    std::string faultsText_;
    // Survives close and open, so its flash persists. The worker uses it without mutex_ during
    // Feed, which is why reconfiguring is refused while open.
    std::unique_ptr<SimDevice> device_;

    bool open_ = false;
    bool connected_ = false;
    bool unplugged_ = false;
    Clock::time_point replugAt_{};
    Clock::time_point openedAt_ = Clock::now();
    bool filterSet_ = false;
    uint32_t mask_ = 0, pattern_ = 0, flowControl_ = 0;
    // Messages waiting for PassThruReadMsgs, indications and replies alike, in the order they were
    // queued.
    std::deque<PassThruMsg> rx_;
    // Payloads written by the host, waiting for the worker.
    std::deque<std::vector<uint8_t>> inbox_;
    PassThruMsg lastWritten_{};
    bool haveLastWritten_ = false;
    bool readNoWait_ = false;
    bool readEmptyOk_ = false;
    bool readCountExtra_ = false;
    uint64_t reads_ = 0;
    uint64_t writes_ = 0;

    std::mutex holdMutex_;
    std::condition_variable holdChanged_;
    // These two flags are guarded by holdMutex_, not mutex_.
    bool holding_ = false;
    bool holdReleased_ = false;

    std::mutex errorMutex_;
    std::string lastError_;
};

// One interface per loaded library. It is made on first use and destroyed at unload, which joins
// any running worker.
Interface& Sim() {
    static Interface sim;
    return sim;
}

}  // namespace

}  // namespace kestrix::sim

using kestrix::j2534::Field;
using kestrix::j2534::Id;
using kestrix::j2534::PassThruMsg;
using kestrix::j2534::Status;
using kestrix::sim::Sim;

// Uses C names with default visibility, so the host can resolve the entry points by symbol name.
#define KESTRIX_EXPORT extern "C" __attribute__((visibility("default")))

KESTRIX_EXPORT Status PassThruOpen(void* name, Id* deviceId) {
    return Sim().Open(name, deviceId);
}

KESTRIX_EXPORT Status PassThruClose(Id deviceId) {
    return Sim().Close(deviceId);
}

KESTRIX_EXPORT Status PassThruConnect(Id deviceId, Id protocolId, Field flags, Field baudRate,
                                      Id* channelId) {
    return Sim().Connect(deviceId, protocolId, flags, baudRate, channelId);
}

KESTRIX_EXPORT Status PassThruDisconnect(Id channelId) {
    return Sim().Disconnect(channelId);
}

KESTRIX_EXPORT Status PassThruReadMsgs(Id channelId, PassThruMsg* msgs, Field* numMsgs,
                                       Field timeoutMs) {
    return Sim().Read(channelId, msgs, numMsgs, timeoutMs);
}

KESTRIX_EXPORT Status PassThruWriteMsgs(Id channelId, PassThruMsg* msgs, Field* numMsgs,
                                        Field timeoutMs) {
    // The write time-out is not passed on, since Write never waits.
    return Sim().Write(channelId, msgs, numMsgs);
}

KESTRIX_EXPORT Status PassThruStartPeriodicMsg(Id, PassThruMsg*, Id*, Field) {
    // Unsupported entry points still record a last-error text through Fail.
    return Sim().Fail(kestrix::j2534::kErrNotSupported, "periodic messages not simulated");
}

KESTRIX_EXPORT Status PassThruStopPeriodicMsg(Id, Id) {
    return Sim().Fail(kestrix::j2534::kErrNotSupported, "periodic messages not simulated");
}

KESTRIX_EXPORT Status PassThruStartMsgFilter(Id channelId, Field filterType, PassThruMsg* mask,
                                             PassThruMsg* pattern, PassThruMsg* flowControl,
                                             Id* filterId) {
    return Sim().StartFilter(channelId, filterType, mask, pattern, flowControl, filterId);
}

KESTRIX_EXPORT Status PassThruStopMsgFilter(Id channelId, Id filterId) {
    return Sim().StopFilter(channelId, filterId);
}

KESTRIX_EXPORT Status PassThruSetProgrammingVoltage(Id, Field, Field) {
    return Sim().Fail(kestrix::j2534::kErrNotSupported, "no programming voltage");
}

KESTRIX_EXPORT Status PassThruReadVersion(Id deviceId, char* firmware, char* dll, char* api) {
    return Sim().Version(deviceId, firmware, dll, api);
}

KESTRIX_EXPORT Status PassThruGetLastError(char* description) {
    return Sim().LastError(description);
}

KESTRIX_EXPORT Status PassThruIoctl(Id channelId, Id ioctlId, void* input, void* output) {
    // channelId is dropped, so ioctls act on the one interface whatever channel is given, even
    // before any open.
    return Sim().Ioctl(ioctlId, input, output);
}

KESTRIX_EXPORT Status PassThruLoadData(Id, void*, Field) {
    return Sim().Fail(kestrix::j2534::kErrNotSupported, "no data loading");
}

// The exports keep the signatures the host resolves them with.
static_assert(std::is_same_v<decltype(&PassThruOpen), kestrix::j2534::PassThruOpenFn>);
static_assert(std::is_same_v<decltype(&PassThruReadMsgs), kestrix::j2534::PassThruReadMsgsFn>);
static_assert(std::is_same_v<decltype(&PassThruWriteMsgs), kestrix::j2534::PassThruWriteMsgsFn>);
static_assert(
    std::is_same_v<decltype(&PassThruStartMsgFilter), kestrix::j2534::PassThruStartMsgFilterFn>);
static_assert(std::is_same_v<decltype(&PassThruIoctl), kestrix::j2534::PassThruIoctlFn>);
