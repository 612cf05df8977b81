#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "SimDevice.h"
#include "core/capture/CaptureFormat.h"

namespace kestrix::sim {

// A handheld played back from a capture: each frame the host sends is compared with the one
// the capture recorded on its port, and answered with the recorded reply after the recorded
// delay. A host that sends something else is not answered with anything: where it departed
// (which frame, which byte, what was recorded and what came) is reported instead, and the
// device stays silent from then on. Image bodies the capture left out are compared by length
// and SHA-256; kept ones byte by byte. A recorded frame that nothing answered (a probe of
// another family) may be left out by the host: identification asks the families in the order
// the host remembers. The one frame whose bytes differ from run to run by
// design, the new-generation time stamp (the PC's clock, and so its sum), is compared by its
// length and command only.
class ReplayDevice : public SimDevice {
  public:
    // One host frame of the recording and what answered it.
    struct Step {
        struct Piece {
            std::vector<uint8_t> bytes;  // bytes to match exactly
            uint32_t elidedLength = 0;   // or an elided image body of this length...
            std::string elidedSha256;    // ...and this SHA-256
            bool anyBytes = false;       // or, with elidedLength, bytes that differ run to run
        };
        std::vector<Piece> host;
        struct Reply {
            uint32_t delayMs = 0;  // after the host's frame (the first) or the reply before
            std::vector<uint8_t> bytes;
        };
        std::vector<Reply> replies;
        bool unplugAfter = false;  // the recording's port hung up or vanished after the replies
        uint32_t unplugDelayMs = 0;
        uint64_t micros = 0;  // when the frame began in the capture
        uint32_t Length() const;
    };

    struct Departure {
        size_t frame = 0;  // 1-based, among the port's host frames in the capture
        size_t byte = 0;   // 0-based, within that frame
        std::string text;  // the whole account, one line
    };

    // The exchange of `port` in `capture` (empty: the first port that carried bytes). None with
    // the reason when the capture holds no exchange there.
    static std::unique_ptr<ReplayDevice> FromCapture(const capture::CaptureFile& capture,
                                                     const std::string& port, std::string* error);
    static std::unique_ptr<ReplayDevice> FromFile(const std::string& path, const std::string& port,
                                                  std::string* error);

    // Told once, when the host departs from the recording (from the serving thread).
    void OnDeparture(std::function<void(const Departure&)> report);
    // Recorded delays are multiplied by `percent` / 100 (100: as recorded).
    void SetPace(int percent) { pacePercent_ = percent; }

    void Feed(const uint8_t* data, size_t size, DeviceLink& link) override;

    std::optional<Departure> Departed() const;
    size_t FramesAnswered() const;
    size_t FrameCount() const { return steps_.size(); }
    // Every recorded frame came and was answered.
    bool Complete() const;
    const std::string& Port() const { return port_; }
    // One line on how the replay went: complete, departed (the departure), or where it stands.
    std::string Summary() const;

  private:
    ReplayDevice(std::vector<Step> steps, std::string port);
    void Depart(size_t byteInFrame, const std::string& what);
    // The host's frame so far (`sent`) matches none of the recording's here: when the frames
    // before the one it matches went unanswered, the replay goes on from that one.
    bool Resume(const std::vector<uint8_t>& sent);
    void Answer(const Step& step, DeviceLink& link);

    std::vector<Step> steps_;
    std::string port_;
    int pacePercent_ = 100;
    std::function<void(const Departure&)> report_;

    mutable std::mutex mutex_;    // what follows; the serving thread writes, others read
    size_t step_ = 0;             // the frame expected
    size_t piece_ = 0;            // within it
    size_t offset_ = 0;           // within the piece
    size_t inFrame_ = 0;          // bytes of the frame matched so far
    std::vector<uint8_t> body_;   // an elided body's bytes as they come
    std::vector<uint8_t> frame_;  // the host's bytes of the frame so far (before any body)
    size_t skipped_ = 0;          // unanswered recorded frames the host did not send
    std::optional<Departure> departure_;
};

}  // namespace kestrix::sim
