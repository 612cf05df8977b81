/*
 * Turns a time_t into local calendar fields through the reentrant localtime_s.
 */
#include "core/platform/LocalTime.h"

#include <time.h>

namespace kestrix::platform {

std::tm LocalCalendarTime(std::time_t t) {
    std::tm local{};
    localtime_s(&local, &t);
    return local;
}

}  // namespace kestrix::platform
