#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "SimDevice.h"

namespace kestrix::sim {

// The simulated families that kestrix-sim (and tests, by name) can plug in. Each family makes a
// device from key=value parameters (name=RK110, erase-ms=200, ...) and a fault plan.
using SimParams = std::map<std::string, std::string>;

struct SimFamily {
    std::string description;  // one line for --help
    std::function<std::shared_ptr<SimDevice>(const SimParams&, const Faults&, std::string* error)>
        make;
};

// Every built-in family by name ("firstgen", ...).
const std::map<std::string, SimFamily>& SimFamilies();

// Reads an integer parameter, or `fallback` when absent; false when present but not a number.
bool IntParam(const SimParams& params, const std::string& key, int fallback, int& out,
              std::string* error);

}  // namespace kestrix::sim
