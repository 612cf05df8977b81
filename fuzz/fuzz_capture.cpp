// A capture file as a technician mails it to support: read from disk as `kestrix-cli capture`
// reads it (CaptureFile::Read), decoded whole and port by port (Decode), summed up (Summarize),
// and played back on each of its ports (ReplayDevice::FromCapture) against the host bytes the
// capture itself recorded, as `kestrix-sim replay:` serves a host that does what the field's
// host did. The input is the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/capture/CaptureDecoder.h"
#include "core/capture/CaptureFormat.h"
#include "sim/lib/ReplayDevice.h"
#include "support/FakeRoot.h"

namespace {

using namespace kestrix;

void Check(bool condition) {
    if (!condition) std::abort();
}

// The replay's side of the link: what it answers is dropped, a pull is only noted.
class NullLink : public sim::DeviceLink {
  public:
    void Send(const uint8_t*, size_t size) override { sent += size; }
    void Unplug() override { ++pulls; }
    void Reenumerate(int) override { ++pulls; }
    size_t sent = 0;
    int pulls = 0;
};

void Replay(const capture::CaptureFile& file, const std::string& port) {
    std::string error;
    std::unique_ptr<sim::ReplayDevice> replay = sim::ReplayDevice::FromCapture(file, port, &error);
    if (!replay) {
        Check(!error.empty());
        return;
    }
    replay->SetPace(0);  // the recorded delays cost no time here
    replay->OnDeparture([](const sim::ReplayDevice::Departure& d) { Check(!d.text.empty()); });
    NullLink link;
    for (const capture::Record& r : file.records) {
        if (r.kind != capture::Record::Kind::Bytes || !r.toDevice || r.port != replay->Port())
            continue;
        // An elided body comes back as zeros of its length, which only its digest can tell
        // from the image.
        std::vector<uint8_t> bytes = r.bytes;
        if (r.bodyElided && r.body.at <= bytes.size())
            bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(r.body.at),
                         std::min<size_t>(r.body.length, 1u << 16), 0);
        if (!bytes.empty()) replay->Feed(bytes.data(), bytes.size(), link);
    }
    Check(replay->FramesAnswered() <= replay->FrameCount());
    Check(!replay->Summary().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::FakeRoot root;
    root.Clear();
    root.Write("field.jsonl", std::string_view(reinterpret_cast<const char*>(data), size));
    std::string error;
    const auto file = capture::CaptureFile::Read((root.path() / "field.jsonl").string(), &error);
    if (!file) {
        Check(!error.empty());
        return 0;
    }
    const std::vector<std::string> ports = file->Ports();
    for (const capture::DecodedRow& row : capture::Decode(*file)) Check(row.frame <= size);
    for (const std::string& port : ports)
        for (const capture::DecodedRow& row : capture::Decode(*file, port))
            Check(row.port == port || row.port.empty());
    for (const capture::PortSummary& s : capture::Summarize(*file)) Check(s.frames <= 1u << 24);
    Replay(*file, {});
    for (const std::string& port : ports) Replay(*file, port);
    return 0;
}
