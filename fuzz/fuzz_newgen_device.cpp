// The new-generation device classes (the handhelds' loader and the programmer) on a line whose
// replies the fuzzer writes, cuts and paces: every operation that reads a reply's contents
// (name, identification, id table, region table, data block, statuses), through the classes'
// own frame receive loop, retries and time-outs (on virtual time). Byte 0 picks the operation,
// byte 1 the class, the update kind and how short writes fall; the rest is the line.
#include <memory>

#include "core/device/STM32DevKora.h"
#include "core/device/STM32DevNew.h"
#include "support/FakeLine.h"
#include "support/NewGenOperations.h"

namespace {

using namespace kestrix;

// The line is always there: nothing to find again (a real search would scan the machine).
template <class Family>
class OnLine : public fuzz::FakeLineDevice<Family> {
  public:
    using fuzz::FakeLineDevice<Family>::FakeLineDevice;

  protected:
    void Reconnect() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t choice = data[0];
    const uint8_t settings = data[1];
    fuzz::FakeLine line(data + 2, size - 2);
    line.shortBy = (settings & 0xC0) == 0xC0 ? 1 + (settings & 0x07) : 0;
    std::unique_ptr<CSTM32DevNew> dev;
    if (settings & 1)
        dev = std::make_unique<OnLine<CSTM32DevKora>>(line);
    else
        dev = std::make_unique<OnLine<CSTM32DevNew>>(line);
    // Update kinds 0..9 reach the whole-file image, every region and the ones beyond.
    dev->SetUpdateKind((settings >> 1) % 10);
    fuzz::RunNewGenOperation(*dev, choice);
    return 0;
}
