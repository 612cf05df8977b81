#pragma once

#include <memory>
#include <string>

#include "core/history/HistoryRecorder.h"
#include "core/workflows/AttemptLog.h"

namespace kestrix::history {

// The runs' attempts as rows of the upgrade history: one per attempt, begun "running" and
// completed from the run's typed result. What the run cannot know (which front end and kind
// of run, the versions) is given here.
class HistoryLog final : public AttemptLog {
  public:
    struct Context {
        std::string frontEnd;  // "desktop", "cli"
        std::string runKind;   // "download", "family", "batch", "multiport", "upgrade"
        std::string kestrixVersion;
        std::string catalogueVersion;
    };

    HistoryLog(std::shared_ptr<HistoryRecorder> recorder, Context context);
    std::unique_ptr<Entry> Begin(const AttemptFacts& facts) override;

  private:
    std::shared_ptr<HistoryRecorder> recorder_;
    Context context_;
};

}  // namespace kestrix::history
