// Messages a pass-through library hands back, as the OBD handheld's reply wait takes them:
// indications skipped, the CAN id cut off, the data gathered into a reply frame. The records
// come from outside the program, their sizes included.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/device/ManChannel.h"
#include "core/device/NewGenProtocol.h"
#include "core/device/ReplyFraming.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrix;
    if (size < 1) return 0;
    const uint8_t command = data[0];
    ++data;
    --size;
    std::vector<uint8_t> buffer(newgen::kReplyBufferSize);
    NewGenFrameReader reader(buffer.data(), static_cast<uint32_t>(buffer.size()), command);
    auto msg = std::make_unique<j2534::PassThruMsg>();
    // Each record: receive status (1), data size (2, any value), then up to that many bytes.
    while (size >= 3 && reader.state() == NewGenFrameReader::State::NeedMore) {
        std::memset(msg.get(), 0, sizeof *msg);
        msg->RxStatus = data[0];
        msg->DataSize = static_cast<uint32_t>(data[1] | data[2] << 8);
        data += 3;
        size -= 3;
        const size_t present = std::min<size_t>({msg->DataSize, size, j2534::kMaxDataSize});
        std::memcpy(msg->Data, data, present);
        data += present;
        size -= present;
        if (CManChannel::IsIndication(*msg)) continue;
        size_t length = 99;
        const j2534::Status status =
            CManChannel::TakePayload(*msg, reader.Tail(), reader.Room(), length);
        if (status != j2534::kNoError) {
            if (length != 0) std::abort();
            if (msg->DataSize >= CManChannel::kCanIdSize && msg->DataSize <= j2534::kMaxDataSize &&
                msg->DataSize - CManChannel::kCanIdSize <= reader.Room())
                std::abort();  // a message that fits was refused
            break;
        }
        if (length != msg->DataSize - CManChannel::kCanIdSize || length > reader.Room())
            std::abort();
        reader.Commit(static_cast<uint32_t>(length));
    }
    if (reader.state() == NewGenFrameReader::State::Complete &&
        (reader.Length() > buffer.size() || buffer[newgen::kEchoOffset] != command))
        std::abort();
    return 0;
}
