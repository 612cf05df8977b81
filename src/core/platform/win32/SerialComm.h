#pragma once

// For the platform layer's port map on Windows: the USB serial ports the system lists.

#include <string>
#include <vector>

#include "core/platform/PortMap.h"

namespace kestrix::platform {

// Adds the system's USB serial ports: the serial-port map's "\Device\USBSER*" values as CDC
// ports and its "\Device\VCP*" values as VCP ports, each kept only when a present device of the
// Ports class carries "(COM<n>)" in its friendly name (a map entry outlives its device for a
// moment after a pull). Each is opened as "\\.\COM<n>".
void AddSerialCommPorts(std::vector<PortMap::Entry>& cdc, std::vector<PortMap::Entry>& vcp);

// The device instance id of the USB device behind the system's port `comName`
// ("USB\VID_1A2B&PID_00C4\SN0042"): the Ports device whose "PortName" is `comName`, or the
// nearest device above it that is a whole USB device (not one interface "&MI_nn" of it). Empty
// when the port is not present or not on USB.
std::wstring UsbInstanceOfPort(const std::string& comName);

// Whether a SerialTty of this process has `node` open now: the system refuses a second opener
// without saying who holds the port, and a scan that meets one of our own runs must know.
bool IsPortOpenHere(const std::string& node);
void NotePortOpenHere(const std::string& node, bool open);

}  // namespace kestrix::platform
