/*
 * Turns upgrade records and their parts into text and back: outcome and step names, the station
 * name, record ids, UTC and local time stamps, and CSV export rows. Outcome names are looked up by
 * position in one array, so OutcomeName and OutcomeFromName depend on that array following the
 * Outcome enum's order. IsoUtc and ParseIsoUtc go through hand-written calendar helpers, so
 * neither depends on the machine's time zone; only LocalTimeText uses the platform's local
 * calendar. ExportColumns and ExportCells must list their entries in the same order, and CsvLine
 * joins one row's cells.
 */
#include "core/history/UpgradeRecord.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <random>

#include "core/platform/LocalTime.h"
#include "core/platform/ProcessInfo.h"
#include "core/platform/Settings.h"

namespace kestrix::history {

namespace {

// Indexed by the numeric value of Outcome, so its six entries must keep the enum's order: Running,
// Done, Failed, Cancelled, Pulled, Interrupted.
constexpr std::array<const char*, 6> kOutcomeNames = {"running",   "done",   "failed",
                                                      "cancelled", "pulled", "interrupted"};

}  // namespace

const char* TransferStepName(TransferStep step) {
    switch (step) {
        case TransferStep::Identify:
            return "identify";
        case TransferStep::Enter:
            return "enter";
        case TransferStep::TimeStamp:
            return "time stamp";
        case TransferStep::RegionTable:
            return "region table";
        case TransferStep::Erase:
            return "erase";
        case TransferStep::Blocks:
            return "blocks";
        case TransferStep::Check:
            return "check";
        case TransferStep::End:
            return "end";
        case TransferStep::Restart:
            return "restart";
        case TransferStep::Cancelled:
            return "cancelled";
        case TransferStep::Done:
            return "done";
    }
    // Reached only with a value that is none of the listed enumerators.
    return "done";
}

namespace {

// Days since 1970-01-01 for a civil date, and back (proleptic Gregorian calendar): the
// conversion is done by hand so that it never depends on the machine's time zone.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day falls at a year's end; January and February
    // count in the year before. Example: 2000-03-01 gives era 5, yoe 0, doy 0, so 5 * 146097 -
    // 719468 = 11017.
    y -= m <= 2;
    // Floor division, so negative years land in the right 400-year era of 146097 days.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from March 1; (153 * month + 2) / 5 is the number of days in the
    // months before it.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day count from 0000-03-01 to 1970-01-01, which makes the epoch day 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Year within the era, with the leap days of the 4-, 100- and 400-year periods taken out.
    // Example: z = 0 gives doe 135080, yoe 369, doy 306, mp 10, so 1970-01-01.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

}  // namespace

void UsbIdentityOfKey(const std::string& key, std::string* usbId, std::string* usbSerial) {
    usbId->clear();
    usbSerial->clear();
    // A key without the "usb:" prefix leaves both outputs empty.
    if (!key.starts_with("usb:")) return;
    const size_t ids = 4;
    // Vendor and product are four hexadecimal digits each: "vvvv:pppp".
    if (key.size() < ids + 9 || key[ids + 4] != ':') return;
    *usbId = key.substr(ids, 9);
    // The serial is taken only when ":sn:" follows the ids. For "usb:1a86:7523:sn:ABC" this gives
    // "1a86:7523" and "ABC"; the "@hub-port" form leaves the serial empty.
    if (key.compare(ids + 9, 4, ":sn:") == 0) *usbSerial = key.substr(ids + 13);
}

const char* OutcomeName(Outcome outcome) {
    // No range check: the value must be one of the six enumerators.
    return kOutcomeNames[static_cast<size_t>(outcome)];
}

std::optional<Outcome> OutcomeFromName(const std::string& name) {
    for (size_t i = 0; i < kOutcomeNames.size(); ++i) {
        // The match is exact and case-sensitive, and the position of the match gives the
        // enumerator.
        if (name == kOutcomeNames[i]) return static_cast<Outcome>(i);
    }
    return std::nullopt;
}

Outcome OutcomeOf(const RunResult& result) {
    switch (result.outcome) {
        case RunOutcome::Running:
            return Outcome::Interrupted;
        case RunOutcome::Done:
            return Outcome::Done;
        case RunOutcome::Failed:
            return Outcome::Failed;
        case RunOutcome::Cancelled:
            return Outcome::Cancelled;
        case RunOutcome::Pulled:
            return Outcome::Pulled;
    }
    // A value that is none of the enumerators counts as failed.
    return Outcome::Failed;
}

std::string StepName(const RunResult& result) {
    switch (result.stage) {
        case RunStage::File:
            return "file";
        case RunStage::Connect:
            return "connect";
        case RunStage::Transfer:
            // A transfer is named by its step below.
            break;
    }
    // A run cut short (pulled, cancelled, interrupted) carries no step of its own: "done" would
    // claim a finished transfer. Its verdict text says where it was.
    if (result.step == TransferStep::Done && !result.IsDone()) return {};
    return TransferStepName(result.step);
}

std::string StationName() {
    std::string name = platform::LookUpSetting("kestrix.conf", "station", nullptr).setting.value;
    return name.empty() ? platform::HostName() : name;
}

std::string NewRecordId() {
    // Two 64-bit draws from the system's entropy source: ids of two stations never meet.
    std::random_device entropy;
    std::uniform_int_distribution<uint64_t> draw;
    // Room for 32 hex digits and the terminating null.
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx",
                  static_cast<unsigned long long>(draw(entropy)),
                  static_cast<unsigned long long>(draw(entropy)));
    return text;
}

std::string IsoUtc(int64_t utcMs) {
    // Zero means unset (endedUtcMs while running), so the cell stays empty instead of showing
    // 1970.
    if (utcMs == 0) return {};
    int64_t secs = utcMs / 1000;
    // Rounds toward minus infinity: -1 ms gives secs -1, then days -1 and rest 86399, which is
    // 1969-12-31T23:59:59Z.
    if (utcMs < 0 && utcMs % 1000 != 0) --secs;
    int64_t days = secs / 86400;
    int64_t rest = secs % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int64_t y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(days, &y, &m, &d);
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(y),
                  m, d, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                  static_cast<int>(rest % 60));
    return text;
}

std::string LocalTimeText(int64_t utcMs) {
    if (utcMs == 0) return {};
    // Milliseconds are dropped before the conversion, and the result follows the machine's time
    // zone.
    const std::tm tm = platform::LocalCalendarTime(static_cast<std::time_t>(utcMs / 1000));
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::optional<int64_t> ParseIsoUtc(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char tail[4] = {};
    int used = 0;
    // A date alone stands for midnight UTC.
    if (text.size() == 10) {
        if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10) {
            return std::nullopt;
        }
    } else if (text.size() == 19 || (text.size() == 20 && text.back() == 'Z')) {
        if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s,
                        &used) != 6 ||
            used != 19) {
            return std::nullopt;
        }
        (void)tail;
    } else {
        return std::nullopt;
    }
    // A second of 60 is accepted and counts as the first second of the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || h < 0 || mi < 0 ||
        s < 0) {
        return std::nullopt;
    }
    const int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    // Example: "1970-01-02" gives days 1, so 86400000.
    return ((days * 86400) + h * 3600 + mi * 60 + s) * 1000;
}

// Must stay in step, cell for cell, with ExportCells.
const std::vector<std::string>& ExportColumns() {
    static const std::vector<std::string> columns = {"id",
                                                     "started",
                                                     "ended",
                                                     "station",
                                                     "user",
                                                     "front_end",
                                                     "run_kind",
                                                     "port",
                                                     "usb_id",
                                                     "usb_serial",
                                                     "product",
                                                     "dev_type",
                                                     "handheld_name",
                                                     "file_name",
                                                     "file_path",
                                                     "file_size",
                                                     "file_sha256",
                                                     "update_kind",
                                                     "outcome",
                                                     "step",
                                                     "code",
                                                     "verdict",
                                                     "bytes_written",
                                                     "duration_ms",
                                                     "kestrix_version",
                                                     "catalogue_version"};
    return columns;
}

// Times go through IsoUtc, so the ended cell of an unfinished run is empty; the outcome is written
// as its name.
std::vector<std::string> ExportCells(const UpgradeRecord& r) {
    return {r.id,
            IsoUtc(r.startedUtcMs),
            IsoUtc(r.endedUtcMs),
            r.station,
            r.user,
            r.frontEnd,
            r.runKind,
            r.port,
            r.usbId,
            r.usbSerial,
            r.product,
            std::to_string(r.devType),
            r.handheldName,
            r.fileName,
            r.filePath,
            std::to_string(r.fileSize),
            r.fileSha256,
            r.updateKind,
            OutcomeName(r.outcome),
            r.step,
            std::to_string(r.code),
            r.verdict,
            std::to_string(r.bytesWritten),
            std::to_string(r.durationMs),
            r.kestrixVersion,
            r.catalogueVersion};
}

std::string CsvLine(const std::vector<std::string>& cells) {
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i) line += ',';
        // Copied so that a prefix and quoting can be added without touching the caller's cells.
        std::string cell = cells[i];
        // A spreadsheet runs a cell that starts like a formula; a file name or a handheld's
        // reported name is outside input, so such a cell is kept as text.
        if (!cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' ||
                              cell[0] == '@' || cell[0] == '\t' || cell[0] == '\r')) {
            // A negative integer such as "-42" stays a number; "-1.5" or "-=x" gets the quote-mark
            // prefix.
            const bool number = cell.size() > 1 && cell[0] == '-' &&
                                cell.find_first_not_of("0123456789", 1) == std::string::npos;
            if (!number) cell.insert(cell.begin(), '\'');
        }
        // Quoting runs after the prefix, so the prefix ends up inside the quotes. Example: a"b
        // becomes "a""b".
        if (cell.find_first_of(",\"\r\n") != std::string::npos) {
            std::string quoted = "\"";
            for (char c : cell) {
                if (c == '"') quoted += '"';
                quoted += c;
            }
            quoted += '"';
            cell = std::move(quoted);
        }
        line += cell;
    }
    return line;
}

}  // namespace kestrix::history
