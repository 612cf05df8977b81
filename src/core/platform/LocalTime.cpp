/*
 * Fills calendar fields through the reentrant localtime_r, not the shared-buffer localtime.
 */
#include "core/platform/LocalTime.h"

#include <time.h>

namespace kestrix::platform {

std::tm LocalCalendarTime(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

}  // namespace kestrix::platform
