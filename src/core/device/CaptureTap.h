#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace kestrix::capture {

// What happened to a port, as a capture records it.
enum class PortEvent { Open, Close, HangUp, Arrival, Removal };

// Where one piece of bytes holds part of an image block's body (not the protocol around it):
// `at` bytes into the piece, `length` bytes long; length 0 when it holds none.
struct BodySpan {
    uint32_t at = 0;
    uint32_t length = 0;
};

// Receives everything the device layer sends and receives while a capture runs. Calls come
// from the threads driving devices, on the exchange's timing path: an implementation copies
// what it is given and returns at once (the capture writer queues it for its own thread).
class Sink {
  public:
    virtual ~Sink() = default;
    // `micros`: the monotonic clock of Now(). `family` names the loader family of the device
    // object behind the port ("firstgen", "newgen", "programmer", "obd"); `baud` its speed.
    virtual void Event(uint64_t micros, const std::string& port, PortEvent event,
                       const std::string& family, uint32_t baud) = 0;
    virtual void Bytes(uint64_t micros, const std::string& port, bool toDevice, const uint8_t* data,
                       uint32_t length, BodySpan body) = 0;
};

// The process's capture: one at a time, for the whole run. The device objects reach it here
// rather than being handed one, since the workflows make device objects in many places and a
// capture must hear every one of them. Installing none ends the capture.
void InstallSink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> CurrentSink();
// Cheap enough for every read and write: whether a capture runs at all.
bool Active();
// Microseconds on the monotonic clock.
uint64_t Now();

// Records a port event outside a device object (arrival and removal seen by a port watch).
void RecordPortEvent(const std::string& port, PortEvent event);

// One port's side of a capture, kept by the object that owns the port. Open, close and hang-up
// may come from another thread than the bytes (a break-off closes the port from outside).
class PortTap {
  public:
    explicit PortTap(std::string family = {}) : family_(std::move(family)) {}
    void SetFamily(const std::string& family);

    void Opened(const std::string& port, uint32_t baud);
    void Closed();
    // Told once per open: the port hung up under the device.
    void HungUp();

    // `n` bytes went out from `frame + from` of a frame `frameLength` long; the frame's image
    // body (MarkBody) is tagged where it falls in them.
    void Sent(const uint8_t* frame, uint32_t frameLength, uint32_t from, uint32_t n);
    void Received(const uint8_t* data, uint32_t n);

    // While a block is written: a frame of `frameLength` bytes holds an image body of `length`
    // bytes at `at`. Other frames (a header, a retry's probe) are sent as they are.
    void MarkBody(uint32_t frameLength, uint32_t at, uint32_t length);
    void ClearBody();

    // Marks a block's body for as long as it lives.
    class BodyMark {
      public:
        BodyMark(PortTap& tap, uint32_t frameLength, uint32_t at, uint32_t length) : tap_(tap) {
            tap_.MarkBody(frameLength, at, length);
        }
        ~BodyMark() { tap_.ClearBody(); }
        BodyMark(const BodyMark&) = delete;
        BodyMark& operator=(const BodyMark&) = delete;

      private:
        PortTap& tap_;
    };

  private:
    std::string Port(std::string* family, uint32_t* baud) const;

    mutable std::mutex mutex_;  // port_, family_, baud_, hungUp_; taken alone, briefly
    std::string port_;
    std::string family_;
    uint32_t baud_ = 0;
    bool hungUp_ = false;
    std::atomic<uint32_t> bodyFrame_{0}, bodyAt_{0}, bodyLength_{0};
};

}  // namespace kestrix::capture
