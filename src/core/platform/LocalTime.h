#pragma once

#include <ctime>

namespace kestrix::platform {

// The calendar time of `t` in the local time zone; safe to call from several threads at once.
std::tm LocalCalendarTime(std::time_t t);

}  // namespace kestrix::platform
