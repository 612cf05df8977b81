#pragma once

#include <cstdint>

namespace kestrix {

// Notification codes the device link sends to its owners, numbered as the window messages the
// desktop program's owners dispatch on.
constexpr uint32_t kWmUser = 0x0400;
constexpr uint32_t WM_SERIAL_BYTE = kWmUser + 7;  // wParam: the byte; lParam: port number
constexpr uint32_t WM_SERIAL_BREAK = kWmUser + 1;
constexpr uint32_t WM_SERIAL_CTS = kWmUser + 2;
constexpr uint32_t WM_SERIAL_ERROR = kWmUser + 4;
constexpr uint32_t WM_SERIAL_RING = kWmUser + 5;
constexpr uint32_t WM_SERIAL_EVENT_CHAR = kWmUser + 8;
constexpr uint32_t WM_COMPORT_ERROR = kWmUser + 123;  // wParam: the failure text

// Line events a CSerialPort reports (the values of the system it was first written for).
constexpr uint32_t EV_RXCHAR = 0x0001;
constexpr uint32_t EV_RXFLAG = 0x0002;
constexpr uint32_t EV_CTS = 0x0008;
constexpr uint32_t EV_BREAK = 0x0040;
constexpr uint32_t EV_ERR = 0x0080;
constexpr uint32_t EV_RING = 0x0100;

}  // namespace kestrix
