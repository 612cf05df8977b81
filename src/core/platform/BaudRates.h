#pragma once

#include <termios.h>

#include <cstdint>

namespace kestrix::platform {

// The line speeds the serial layer offers, as numbers and as the driver's speed codes.
struct BaudRate {
    uint32_t baud;
    speed_t speed;
};

inline constexpr BaudRate kBaudRates[] = {
    {1200, B1200},     {2400, B2400},     {4800, B4800},       {9600, B9600},     {19200, B19200},
    {38400, B38400},   {57600, B57600},   {115200, B115200},   {230400, B230400}, {460800, B460800},
    {500000, B500000}, {921600, B921600}, {1000000, B1000000},
};

// B0 for a speed not offered.
constexpr speed_t SpeedForBaud(uint32_t baud) {
    for (const BaudRate& r : kBaudRates)
        if (r.baud == baud) return r.speed;
    return B0;
}

// 0 for a speed code not offered.
constexpr uint32_t BaudForSpeed(speed_t speed) {
    for (const BaudRate& r : kBaudRates)
        if (r.speed == speed) return r.baud;
    return 0;
}

}  // namespace kestrix::platform
