#pragma once

#include <string>

#include "core/platform/PortMap.h"

namespace kestrix::platform {

// A key that names the handheld behind a port rather than the port itself, so that what was
// learnt about it can be found again next time it is plugged in:
//   "usb:<vendor>:<product>:sn:<serial>"   a USB device with a serial number,
//   "usb:<vendor>:<product>@<usb port path>" one without (the path is the hub port it sits in),
//   "map:<cdc|vcp>:COM<n>"                 a port-map folder port that is no USB device of the
//                                           machine (a simulated handheld, an odd adapter).
// Vendor and product are the four lower-case hexadecimal digits (as sysfs shows them; taken from
// the device instance id on Windows). Characters outside printable
// ASCII, and blanks, become '_', so a key is one word on one line.
std::string UsbDeviceKey(const PortMap& map, const PortMap::Entry& entry);

// The key of a USB device from what the system tells of it: `serial` when it has one, else the
// place it sits in. For the platforms' UsbDeviceKey.
std::string UsbKeyOf(const std::string& vendor, const std::string& product,
                     const std::string& serial, const std::string& place);
// The key of a port that is no USB device of the machine.
std::string PortMapKeyOf(const PortMap::Entry& entry);
// `text` as one word of a key: blanks and characters outside printable ASCII become '_'.
std::string KeyWord(std::string text);

// What tells one plugging of a port from the next: a handheld pulled and plugged in again keeps
// its COM name, and between two looks at the ports that is all a list of names shows. Built from
// what the system makes anew on each arrival and leaves alone afterwards (no times that a change
// of owner or mode would move): the port-map link's inode and creation, the device node's inode,
// the USB device's bus and device numbers. Equal for two listings of the same connection.
std::string ConnectionOf(const PortMap& map, const PortMap::Entry& entry);

}  // namespace kestrix::platform
