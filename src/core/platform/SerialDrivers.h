#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrix::platform {

// The driver behind each USB serial function, as the system's device manager keeps it
// (Windows, where a handheld's port works only once a driver with its service serves it).
// Linux binds its own drivers: there nothing is reported, and the doctor asks other questions.

struct SerialFunction {
    std::string port;         // "COM3"; empty when no driver gave the function a port
    std::string description;  // the device's name as the system shows it
    std::string service;      // the driver's service ("usbser"); empty when none is installed
    unsigned problem = 0;     // the device manager's problem code; 0 when the driver runs
    uint16_t vendor = 0;
    uint16_t product = 0;
};

struct UsbIdPair {
    uint16_t vendor = 0;
    uint16_t product = 0;
};

// Whether this system tells which driver serves a serial function.
bool ReportsSerialDrivers();

// The present devices of one of `ids` that are serial functions or wait for a driver: a port's
// function, or a device with no driver or one that did not start. A composite or bus device
// whose driver runs but that is no port itself is left out.
std::vector<SerialFunction> UsbSerialFunctions(const std::vector<UsbIdPair>& ids);

}  // namespace kestrix::platform
