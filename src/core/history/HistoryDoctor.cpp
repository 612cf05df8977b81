/*
 * Builds the doctor's line for the upgrade history by looking at the settings, then the station's
 * SQLite file, then the line's server when an address is set. A history turned off returns Ok at
 * once, naming where the setting came from. A missing data folder gives a Warning. An existing
 * file is opened to count its rows and, with a server address, its unsent rows; a file that is not
 * there is left unmade. An error opening or counting the file, or connecting to the server, turns
 * the verdict to Warning and adds its message to the detail.
 */
#include "core/history/HistoryDoctor.h"

#include <filesystem>

#include "core/history/HistoryRecorder.h"
#include "core/history/PostgresStore.h"
#include "core/history/SqliteStore.h"
#include "core/platform/Settings.h"

namespace kestrix::history {

doctor::Check CheckHistory() {
    doctor::Check c{"history", "Upgrade history", doctor::Verdict::Ok, {}, {}};
    if (HistoryTurnedOff()) {
        const std::string source =
            platform::LookUpSetting(kSettingsFile, kEnabledKey, kEnabledEnv).setting.source;
        c.detail = "turned off (" + source + "): no upgrade is recorded";
        return c;
    }
    const std::string path = SqliteStore::DefaultPath();
    if (path.empty()) {
        c.verdict = doctor::Verdict::Warning;
        c.detail = "no folder for it: neither XDG_DATA_HOME nor HOME is set";
        c.fix = "set HOME";
        return c;
    }
    c.detail = "station " + StationName() + ", file " + path;
    std::error_code ec;
    // On an error, exists reports false, so a folder that cannot be read is shown as a file not
    // yet made.
    if (!std::filesystem::exists(path, ec)) {
        c.detail += " (made by the first upgrade)";
    } else {
        StoreError e;
        std::unique_ptr<SqliteStore> file = SqliteStore::Open(path, &e);
        int64_t rows = 0;
        if (!e && file) e = file->Count({}, &rows);
        if (e) {
            c.verdict = doctor::Verdict::Warning;
            c.detail += ": " + e.message;
        } else {
            c.detail += " (" + std::to_string(rows) + " rows)";
        }
        if (file && !HistoryUrl().empty()) {
            std::vector<UpgradeRecord> unsent;
            // Unsent fetches at most this many rows, so a full batch of 1000 is shown as "1000 or
            // more".
            constexpr int64_t kCounted = 1000;
            if (!file->Unsent(kCounted, &unsent) && !unsent.empty()) {
                c.detail += ", " + std::to_string(unsent.size()) +
                            (static_cast<int64_t>(unsent.size()) >= kCounted ? " or more" : "") +
                            " rows not yet passed on to the server";
            }
        }
    }
    const std::string url = HistoryUrl();
    if (url.empty()) return c;
    // Only the address as it may be shown: never its password.
    c.detail += "; the line's server " + PostgresStore::Shown(url);
    StoreError e;
    std::unique_ptr<PostgresStore> server = PostgresStore::ForAddress(url, &e);
    if (!e && server) e = server->Connect();
    if (e) {
        c.verdict = doctor::Verdict::Warning;
        c.detail += ": " + e.message;
        c.fix =
            "upgrades go on and their rows wait on this station; start the server or correct "
            "history.url (KESTRIX_HISTORY_URL)";
    } else {
        c.detail += " answers";
    }
    return c;
}

}  // namespace kestrix::history
