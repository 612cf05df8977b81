#pragma once

#include <memory>
#include <string>

#include "SimLink.h"
#include "core/platform/InProcessPort.h"

namespace kestrix::sim {

// Plugs a simulated handheld in as a port inside this process (platform::InProcessPorts): the
// host opens COM<n> of the port-map folder as any port, and its bytes reach the device through a
// pair of queues instead of a pseudo-terminal. The same on every platform; the link models are
// SimLink's. Only this process sees the port.
class InProcessLink : public SimLink {
  public:
    InProcessLink(std::shared_ptr<SimDevice> device, Options options);
    ~InProcessLink() override;

    bool Start(std::string* error) override;
    void Stop() override;
    std::string DevNode() const override;

  protected:
    bool Connect(std::string* error) override;
    void Disconnect() override;
    int ReadFromHost(uint8_t* buffer, size_t max, int timeoutMs) override;
    size_t WriteToHost(const uint8_t* data, size_t size) override;

  private:
    std::shared_ptr<platform::InProcessPort> Port() const;

    std::shared_ptr<platform::InProcessPort> port_;
};

}  // namespace kestrix::sim
