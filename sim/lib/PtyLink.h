#pragma once

#include <memory>
#include <string>
#include <thread>

#include "SimLink.h"

namespace kestrix::sim {

// Plugs a simulated handheld in on a pseudo-terminal: the host opens the terminal's device node
// through the port-map folder link <folder>/<cdc|vcp>/COM<n>, exactly as it opens a real port.
// Linux only; the link models are SimLink's.
class PtyLink : public SimLink {
  public:
    PtyLink(std::shared_ptr<SimDevice> device, Options options);
    ~PtyLink() override;

    // Creates the terminal, plugs it in and starts serving. False with `error` when it cannot.
    bool Start(std::string* error) override;
    // Unplugs (if still plugged) and stops serving.
    void Stop() override;
    std::string DevNode() const override;

  protected:
    bool Connect(std::string* error) override;
    void Disconnect() override;
    int ReadFromHost(uint8_t* buffer, size_t max, int timeoutMs) override;
    size_t WriteToHost(const uint8_t* data, size_t size) override;
    void SleepUntil(int64_t dueUs) override;

  private:
    bool OpenTerminal(std::string* error);
    void CloseTerminal();
    // Called when a process closed the terminal: clears the exclusive flag a host left behind
    // when no other process holds the port.
    void ReleaseAbandonedPort();
    // The thread that hears of the terminal's closes.
    void WatchCloses();
    bool Plug(std::string* error);
    void RemoveLink();
    void DrainToHost();
    std::string LinkPath() const;

    int master_ = -1;
    int slaveKeep_ = -1;  // held so the master side does not hang up while the host is away
    int closes_ = -1;     // inotify: every close of the terminal's node; set before the
                          // threads start, closed after they end
    std::thread closesThread_;
    std::string node_;
};

}  // namespace kestrix::sim
