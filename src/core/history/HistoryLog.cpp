/*
 * Turns the runs' attempt log into upgrade-history rows. Begin fills a base record from the log's
 * fixed Context and the attempt's facts. It then hands back an entry that owns one HistoryAttempt
 * built from that record. The entry's Found, Progress and End calls forward to the attempt's
 * Update, Progress and Finish, so each attempt's row is written running and then completed.
 */
#include "core/history/HistoryLog.h"

#include <filesystem>

#include "core/platform/EscapedText.h"

namespace kestrix::history {

namespace {

class HistoryEntry final : public AttemptLog::Entry {
  public:
    HistoryEntry(std::shared_ptr<HistoryRecorder> recorder, UpgradeRecord base)
        : attempt_(std::move(recorder), std::move(base)) {}
    void Found(const std::string& port, const std::string& handheldName) override {
        attempt_.Update(port, platform::EscapeControlBytes(handheldName));
    }
    void Progress(TransferStep step, uint64_t bytesWritten) override {
        // The image size is the record's fileSize, set in Begin, which lets Progress tell which
        // tenth of the image has gone out.
        attempt_.Progress(TransferStepName(step), static_cast<int64_t>(bytesWritten),
                          attempt_.record().fileSize);
    }
    void End(const AttemptEnd& end) override {
        UpgradeRecord& r = attempt_.record();
        if (!end.port.empty()) r.port = end.port;
        // The handheld's own bytes: kept as text that is safe to show.
        if (!end.handheldName.empty()) {
            r.handheldName = platform::EscapeControlBytes(end.handheldName);
        }
        attempt_.Finish(end.result, end.verdict, static_cast<int64_t>(end.bytesWritten));
    }

  private:
    HistoryAttempt attempt_;
};

}  // namespace

HistoryLog::HistoryLog(std::shared_ptr<HistoryRecorder> recorder, Context context)
    : recorder_(std::move(recorder)), context_(std::move(context)) {}

std::unique_ptr<AttemptLog::Entry> HistoryLog::Begin(const AttemptFacts& facts) {
    UpgradeRecord base;
    base.frontEnd = context_.frontEnd;
    base.runKind = context_.runKind;
    base.kestrixVersion = context_.kestrixVersion;
    base.catalogueVersion = context_.catalogueVersion;
    base.product = facts.product;
    base.devType = facts.devType;
    base.port = facts.port;
    base.filePath = facts.filePath;
    // Only the last path component is kept as the name; the whole path stays in filePath.
    base.fileName = std::filesystem::path(facts.filePath).filename().string();
    base.fileSize = static_cast<int64_t>(facts.fileSize);
    base.fileSha256 = facts.fileSha256;
    base.updateKind = std::to_string(facts.updateKind);
    return std::make_unique<HistoryEntry>(recorder_, std::move(base));
}

}  // namespace kestrix::history
