#pragma once

#include <vector>

namespace kestrix {

// Lists the USB serial ports by number: CDC ports first, then VCP ports, each group in index
// order (see platform::PortMap for how Linux ports get their numbers).
class CSearchUsbPort {
  public:
    // Empties `ports`, fills it and returns its size. `includeVcp` false keeps the CDC group only.
    static int Scan(std::vector<int>& ports, bool includeVcp = true);
};

}  // namespace kestrix
