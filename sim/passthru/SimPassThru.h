#pragma once

// The simulated pass-through library, libkestrix-passthru-sim.so: the fifteen required entry
// points over one simulated interface with one simulated handheld behind it.
//
// The handheld speaks ISO 15765 with CAN id 0x5A towards it and 0xA5 back. Each message the host
// writes is one piece fed to the handheld; each piece the handheld sends is one received
// message. Around them the library queues what a real interface reports: a transmit indication
// (receive status 0x08) for every written message, and a first-frame indication (0x02) before
// every reply too long for a single CAN frame.
//
// Which handheld, and its faults:
//   KESTRIX_PASSTHRU_SIM_DEVICE   a kind from MakePassThruSimDevice (default "echo")
//   KESTRIX_PASSTHRU_SIM_FAULTS   the fault text of sim::Faults::Parse
// or, overriding both while no device is open, PassThruIoctl with the ioctl ids below (any
// channel id). The handheld is made at the first PassThruOpen and keeps its flash until the
// library is unloaded or reconfigured; a test that wants to read the flash after the program
// has closed its channel keeps the library loaded with a dlopen of its own.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/device/passthru/J2534.h"
#include "sim/lib/SimDevice.h"

namespace kestrix::sim {

inline constexpr const char* kPassThruSimDeviceEnv = "KESTRIX_PASSTHRU_SIM_DEVICE";
inline constexpr const char* kPassThruSimFaultsEnv = "KESTRIX_PASSTHRU_SIM_FAULTS";
inline constexpr const char* kPassThruSimDefaultDevice = "echo";

// Tool-specific ioctl ids of the simulated library.
inline constexpr j2534::Id kSimIoctlSetDevice =
    j2534::kIoctlMakerSpecificBase + 1;  // in: const char*
inline constexpr j2534::Id kSimIoctlSetFaults =
    j2534::kIoctlMakerSpecificBase + 2;  // in: const char*
inline constexpr j2534::Id kSimIoctlReadFlash =
    j2534::kIoctlMakerSpecificBase + 3;  // out: SimFlashBuffer*
inline constexpr j2534::Id kSimIoctlLastWritten =
    j2534::kIoctlMakerSpecificBase + 4;  // out: PassThruMsg*
// Ends the hold of a PassThruOpen held by the fault "open-hold" (no arguments).
inline constexpr j2534::Id kSimIoctlReleaseOpen = j2534::kIoctlMakerSpecificBase + 5;
// PassThruReadMsgs calls and messages written since the library was loaded, and whether a
// PassThruOpen is being held (out: SimCounters*).
inline constexpr j2534::Id kSimIoctlCounters = j2534::kIoctlMakerSpecificBase + 6;

// Standard ioctl ids the simulated library honours.
inline constexpr j2534::Id kIoctlClearTxBuffer = 0x07;
inline constexpr j2534::Id kIoctlClearRxBuffer = 0x08;

// Receives a copy of the handheld's stored image: `size` is set to the image's length even when
// `capacity` is too small (then nothing is copied and the ioctl answers kErrExceededLimit).
struct SimFlashBuffer {
    uint8_t* data;
    uint32_t capacity;
    uint32_t size;
};

struct SimCounters {
    uint64_t reads;
    uint64_t writes;
    uint32_t openHeld;  // 1 while a PassThruOpen waits out its hold
};

// The simulated handhelds that can sit behind the library, by kind; nullptr for an unknown kind.
std::unique_ptr<SimDevice> MakePassThruSimDevice(const std::string& kind, Faults faults);

}  // namespace kestrix::sim
