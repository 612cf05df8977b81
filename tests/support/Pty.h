#pragma once

#include <string>

namespace kestrix::test {

// A bare pseudo-terminal whose slave node stands in for a handheld's port; the master end stays
// open as long as the object lives, as a simulator's or a device's other end does.
class Pty {
  public:
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    int master() const { return master_; }
    const std::string& node() const { return node_; }

  private:
    int master_ = -1;
    std::string node_;
};

}  // namespace kestrix::test
