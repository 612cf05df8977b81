#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/workflows/RunResult.h"

namespace kestrix::history {

// How an attempt stands in the history. The names are what the store keeps and what the
// command line filters on.
enum class Outcome { Running, Done, Failed, Cancelled, Pulled, Interrupted };

const char* OutcomeName(Outcome outcome);
std::optional<Outcome> OutcomeFromName(const std::string& name);
// A run's typed result as the history keeps it; a run still running when its record is closed
// was interrupted.
Outcome OutcomeOf(const RunResult& result);
// A transfer step as the history names it ("erase", "blocks", ...).
const char* TransferStepName(TransferStep step);
// Where the run ended: "file", "connect", or the transfer's step ("erase", "blocks", ...).
std::string StepName(const RunResult& result);

// One upgrade attempt: written when it starts ("running") and completed at its end. Times are
// milliseconds since 1970 in UTC.
struct UpgradeRecord {
    std::string id;  // unique over every station (random, 32 hex digits)
    int64_t startedUtcMs = 0;
    int64_t endedUtcMs = 0;  // 0 while running
    std::string station;
    std::string user;
    std::string frontEnd;  // "desktop", "cli"
    std::string runKind;   // "download", "family", "batch", "multiport", "upgrade"
    std::string port;
    std::string usbId;      // "vvvv:pppp"; empty when the port has no USB identity
    std::string usbSerial;  // the handheld's serial number, where it has one
    std::string product;
    int devType = 0;
    std::string handheldName;  // the name the handheld reported
    std::string fileName;
    std::string filePath;
    int64_t fileSize = 0;
    std::string fileSha256;
    std::string updateKind;
    Outcome outcome = Outcome::Running;
    std::string step;
    int code = 0;
    std::string verdict;  // the exact text the run showed
    int64_t bytesWritten = 0;
    int64_t durationMs = 0;
    std::string kestrixVersion;
    std::string catalogueVersion;
    // The process that wrote a "running" row, so that a row left behind by one that ended
    // reads as interrupted.
    int64_t pid = 0;
    uint64_t processStart = 0;

    bool operator==(const UpgradeRecord&) const = default;
};

// The name this station's rows carry: the "station" setting of kestrix.conf (two PCs of one
// host name told apart), else the host name.
std::string StationName();

// A new unique id.
std::string NewRecordId();

// The USB identity in a port's device key (as platform::UsbDeviceKey gives it):
// "usb:vvvv:pppp:sn:SERIAL" gives "vvvv:pppp" and SERIAL, "usb:vvvv:pppp@hub-port" the ids
// alone; a port that is no USB device of the machine gives neither.
void UsbIdentityOfKey(const std::string& key, std::string* usbId, std::string* usbSerial);

// The columns of an export, in order, and one record's cells (times in UTC, ISO 8601).
const std::vector<std::string>& ExportColumns();
std::vector<std::string> ExportCells(const UpgradeRecord& record);
// A CSV line (RFC 4180 quoting; a cell that a spreadsheet would take for a formula is
// prefixed with a quote mark) without its line end.
std::string CsvLine(const std::vector<std::string>& cells);
// Milliseconds since 1970 (UTC) as "2026-12-13T21:47:44Z"; empty for 0.
std::string IsoUtc(int64_t utcMs);
// The same moment in the local time zone, as a table shows it: "2026-12-13 22:47:44".
std::string LocalTimeText(int64_t utcMs);
// "2026-12-13" or "2026-12-13T21:47:44[Z]" (taken as UTC) to milliseconds; none when unreadable.
std::optional<int64_t> ParseIsoUtc(const std::string& text);

}  // namespace kestrix::history
