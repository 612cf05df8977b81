// The RK120 family's print output as the print mode receives it: every byte through
// CPrintReception, which gathers the lines, keeps the reception's times and hands each line over
// through the language convertor. The user's line must be valid UTF-8 and end its reception
// mark rules whatever came in. Byte 0 picks the convertor and how fast the clock runs; the
// rest is what the handheld sent.
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/shell/LanguageConvertor.h"
#include "core/workflows/PrintReception.h"

namespace {

bool IsUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = c < 0x80           ? 1
                   : (c >> 5) == 0x6  ? 2
                   : (c >> 4) == 0xE  ? 3
                   : (c >> 3) == 0x1E ? 4
                                      : 0;
        if (n == 0 || i + n > text.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrix;
    static const CLanguageConvertor keep(false);
    static const CLanguageConvertor chinese(true);
    if (size < 1) return 0;
    const bool convert = data[0] & 1;
    // The clock moves one second every `pace` bytes; a reception ends after a quiet tick.
    const size_t pace = 1 + (data[0] >> 1);
    ++data;
    --size;
    uint32_t now = 36000;
    CPrintReception reception(convert ? chinese : keep, [&now] { return now; });
    for (size_t i = 0; i < size; ++i) {
        if (i % pace == 0) {
            ++now;
            // The print mode's tick: a reception whose span stopped growing is over.
            if (reception.LastByteMark() != 0 && reception.SpanUnchanged())
                reception.EndReception();
            else
                reception.NoteSpan();
        }
        const bool idle = reception.LastByteMark() == 0;
        const CPrintReception::Step step = reception.OnByte(data[i]);
        Check(step.started == idle);
        if (step.started) Check(reception.FirstByteTime() == now);
        Check(step.marked == (data[i] < CPrintReception::kFirstQuietByte));
        if (step.marked) Check(reception.LastByteMark() == now);
        // A line feed always ends a line (an overlong line may also be handed over before it).
        if (data[i] == CPrintReception::kLineFeed) {
            Check(step.line.has_value() && !step.line->empty() && step.line->back() == '\n');
            Check(reception.CurrentLine().empty());
        }
        if (step.line) Check(IsUtf8(*step.line));
    }
    return 0;
}
