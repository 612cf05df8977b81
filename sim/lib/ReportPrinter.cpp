#include "ReportPrinter.h"

#include <algorithm>

namespace kestrix::sim {

namespace {

// A report leaves in pieces of this size, so that Stop is seen within one piece's wire time.
constexpr size_t kPiece = 64;

}  // namespace

ReportPrinter::ReportPrinter(SimLink& link, std::string report, int firstMs, int everyMs)
    : link_(link), report_(std::move(report)), firstMs_(firstMs), everyMs_(everyMs) {
    thread_ = std::thread([this] { Run(); });
}

ReportPrinter::~ReportPrinter() {
    Stop();
}

void ReportPrinter::Stop() {
    stop_.Set();
    if (thread_.joinable()) thread_.join();
}

void ReportPrinter::Run() {
    if (stop_.Wait(std::max(0, firstMs_))) return;
    for (;;) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(report_.data());
        for (size_t at = 0; at < report_.size(); at += kPiece) {
            if (stop_.IsSet()) return;
            link_.Send(bytes + at, std::min(kPiece, report_.size() - at));
        }
        ++printed_;
        if (everyMs_ <= 0 || stop_.Wait(everyMs_)) return;
    }
}

}  // namespace kestrix::sim
