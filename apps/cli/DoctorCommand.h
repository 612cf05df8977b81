#pragma once

#include <functional>
#include <string>

namespace kestrix::cli {

struct DoctorOptions {
    bool json = false;
    std::string catalogue;
    std::string portMap;
    std::string sysfs;
    std::function<void(const std::string& line)> emit;              // one line to stdout
    std::function<std::string(const std::string& text)> jsonString;  // a quoted JSON string
};

// `kestrix-cli doctor`: the checks of this PC as a table with what to fix, or one JSON object a
// line. Exit status 0 when no check found a problem (warnings allowed), 1 otherwise.
int Doctor(const DoctorOptions& o);

}  // namespace kestrix::cli
