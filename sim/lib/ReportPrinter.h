#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "SimLink.h"
#include "core/platform/Event.h"

namespace kestrix::sim {

// Makes a plugged-in handheld print a report, as a code reader of the RK120 family does from
// its application: the text goes to the host over the handheld's link, paced as the link is,
// first after `firstMs`, then every `everyMs` (0: once). A handheld prints only from its
// application, never while its loader answers, so the printer is used on links whose device
// is not being upgraded at the time.
class ReportPrinter {
  public:
    ReportPrinter(SimLink& link, std::string report, int firstMs, int everyMs);
    ~ReportPrinter();
    ReportPrinter(const ReportPrinter&) = delete;
    ReportPrinter& operator=(const ReportPrinter&) = delete;

    // Ends printing; a report on its way is cut short. Stop before the link stops.
    void Stop();
    // Reports sent in full so far.
    int Printed() const { return printed_.load(); }

  private:
    void Run();

    SimLink& link_;
    std::string report_;
    int firstMs_;
    int everyMs_;
    platform::Event stop_{true};
    std::atomic<int> printed_{0};
    std::thread thread_;
};

}  // namespace kestrix::sim
