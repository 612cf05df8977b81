#pragma once

#include "core/workflows/DownloadRun.h"

namespace kestrix::test {

// A download run's observer for tests that judge the run by its result alone.
class QuietDownload : public DownloadObserver {
  public:
    void OnStatus(const std::string&, bool) override {}
    void OnProgressRange(uint32_t) override {}
    void OnProgressStep() override {}
    void OnAction(const std::string&, bool) override {}
};

}  // namespace kestrix::test
