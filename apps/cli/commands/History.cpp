// kestrix-cli history: the upgrades this station (or the line's shared store) has recorded.

#include <CLI/CLI.hpp>
#include <cstdio>

#include "../Output.h"
#include "Commands.h"
#include "core/history/HistoryRecorder.h"

namespace kestrix::cli {

namespace {

using namespace kestrix::history;

// --since and --until: a day, or a moment in UTC; --until of a day includes that whole day.
bool ReadDate(const std::string& text, bool endOfDay, std::optional<int64_t>* out) {
    // An empty option means no bound, and the output is left unset.
    if (text.empty()) return true;
    const auto ms = ParseIsoUtc(text);
    if (!ms) {
        Error("'" + text + "' is not a date", "give YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ (UTC)");
        return false;
    }
    *out = *ms + (endOfDay && text.size() == 10 ? 86400000 : 0);
    return true;
}

// Starts from the same string cells that CSV export uses, keyed by column name. The numeric fields
// are then overwritten with their numeric values, so JSON readers get numbers rather than text.
Json AsJson(const UpgradeRecord& r) {
    Json row;
    const auto& columns = ExportColumns();
    const auto cells = ExportCells(r);
    for (size_t i = 0; i < columns.size(); ++i) row[columns[i]] = cells[i];
    // Numbers stay numbers for whoever reads the lines.
    row["dev_type"] = r.devType;
    row["file_size"] = r.fileSize;
    row["code"] = r.code;
    row["bytes_written"] = r.bytesWritten;
    row["duration_ms"] = r.durationMs;
    return row;
}

// Shortens the text to width characters, with the last one replaced by "~": "COM1234" cut to 6
// becomes "COM12~".
std::string Cut(const std::string& text, size_t width) {
    if (text.size() <= width) return text;
    return text.substr(0, width - 1) + "~";
}

int Run(const Options& o) {
    HistoryFilter filter;
    // Bad dates or an unknown outcome are usage errors, and they are reported before the store is
    // opened.
    if (!ReadDate(o.history.since, false, &filter.sinceUtcMs) ||
        !ReadDate(o.history.until, true, &filter.untilUtcMs)) {
        return kExitUsage;
    }
    if (!o.history.outcome.empty()) {
        // An unknown outcome name leaves the optional empty, which is rejected just below.
        filter.outcome = OutcomeFromName(o.history.outcome);
        if (!filter.outcome) {
            Error("'" + o.history.outcome + "' is no outcome",
                  "give done, failed, cancelled, pulled, interrupted or running");
            return kExitUsage;
        }
    }
    filter.product = o.product;
    filter.port = o.port;
    filter.limit = o.history.limit;

    // A history that is turned off is reported as a failure rather than shown as an empty list.
    if (HistoryTurnedOff()) {
        Error("the upgrade history is turned off",
              "unset KESTRIX_HISTORY, or remove history=off from kestrix.conf");
        return kExitFailed;
    }
    StoreError error;
    std::unique_ptr<HistoryStore> store = OpenConfiguredStore(&error);
    if (!store) {
        Error("the upgrade history cannot be read", error.message);
        return kExitFailed;
    }
    if (error) Error(error.message);  // moved aside: the rest reads the new, empty file
    std::vector<UpgradeRecord> rows;
    // Query fills rows with only the records that match the filter and the limit.
    if (StoreError e = store->Query(filter, &rows)) {
        Error("the upgrade history cannot be read", e.message);
        return kExitFailed;
    }

    // CSV takes precedence over JSON. It is built in full and written straight to stdout in one
    // call, with each cell passed through Shown.
    if (o.history.csv) {
        std::string out = CsvLine(ExportColumns()) + "\n";
        for (const auto& r : rows) {
            std::vector<std::string> cells = ExportCells(r);
            for (std::string& cell : cells) cell = Shown(cell);
            out += CsvLine(cells) + "\n";
        }
        std::fputs(out.c_str(), stdout);
        return kExitOk;
    }
    // JSON mode here is decided by JsonOutput(), not by o.json.
    if (JsonOutput()) {
        for (const auto& r : rows) Emit(AsJson(r));
        return kExitOk;
    }
    char line[512];
    // The station tells the PCs of a line apart (a row read from its shared store).
    std::snprintf(line, sizeof line, "%-19s  %-12s  %-8s  %-6s  %-11s  %-12s  %-24s  %s", "STARTED",
                  "STATION", "PRODUCT", "PORT", "OUTCOME", "STEP", "FILE", "VERDICT");
    Emit(line);
    for (const auto& r : rows) {
        std::snprintf(line, sizeof line, "%-19s  %-12s  %-8s  %-6s  %-11s  %-12s  %-24s  %s",
                      LocalTimeText(r.startedUtcMs).c_str(), Shown(Cut(r.station, 12)).c_str(),
                      Shown(Cut(r.product, 8)).c_str(), Shown(Cut(r.port, 6)).c_str(),
                      OutcomeName(r.outcome), Shown(Cut(r.step, 12)).c_str(),
                      Shown(Cut(r.fileName, 24)).c_str(), Shown(r.verdict).c_str());
        Emit(line);
    }
    // When nothing is found, " matches." is used if any date, outcome, product or port filter was
    // given, and " yet." otherwise; --limit does not count as a filter.
    if (rows.empty())
        Emit("No upgrade recorded" +
             std::string(filter.sinceUtcMs || filter.untilUtcMs || filter.outcome ||
                                 !filter.product.empty() || !filter.port.empty()
                             ? " matches."
                             : " yet."));
    return kExitOk;
}

void Define(CLI::App& sub, Options& o) {
    sub.add_option("--since", o.history.since, "only upgrades started on or after this date")
        ->type_name("DATE");
    sub.add_option("--until", o.history.until, "only upgrades started up to this date")
        ->type_name("DATE");
    sub.add_option("--product", o.product, "only this product code (RK110, ...)");
    sub.add_option("--port", o.port, "only this port (COM3, ...)");
    sub.add_option("--outcome", o.history.outcome,
                   "done, failed, cancelled, pulled, interrupted or running");
    // A limit of 0 means no limit, as the help text says.
    sub.add_option("--limit", o.history.limit, "at most this many rows, newest first (0: all)")
        ->check(CLI::NonNegativeNumber);
    sub.add_flag("--csv", o.history.csv, "CSV with a header line instead of a table");
}

}  // namespace

Command HistoryCommand() {
    return {"history", "show the upgrades recorded on this station (or the line)",
            "Shows the upgrades recorded on this station, newest first: a table, one JSON\n"
            "object a line with --json, or CSV with --csv. DATE is YYYY-MM-DD or\n"
            "YYYY-MM-DDTHH:MM:SSZ (UTC). The record is kept in\n" +
                InUserFolder(platform::DataHomeNames(), {"kestrix", "history.sqlite"}) +
                ", or on the line's PostgreSQL server\n"
                "that KESTRIX_HISTORY_URL or history.url names (then read from there);\n"
                "KESTRIX_HISTORY=off turns it off. Each row names its station: station= in\n"
                "kestrix.conf, else the host name.",
            Define, Run};
}

}  // namespace kestrix::cli
