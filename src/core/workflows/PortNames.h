#pragma once

#include <string>

namespace kestrix {

// The number of a port by its name, as the front ends sort and show ports: the decimal number
// after the first three characters ("COM7" -> 7, "COM12x" -> 12); -1 when there is none.
int PortNumberOf(const std::string& name);

}  // namespace kestrix
