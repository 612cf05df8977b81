// kestrix-cli multiport: every image of a bin.ini (or aut.ini) into every connected handheld of
// the product, with "Try Again" rounds for the rows that failed.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <span>

#include "../Output.h"
#include "Commands.h"
#include "core/packages/UpdateFile.h"
#include "core/workflows/MultiPortRun.h"
#include "core/workflows/PortJob.h"
#include "core/workflows/UpgradePlan.h"

namespace kestrix::cli {

namespace {

// Relays the run's row events to LiveRows and keeps each row's (port, file) pair in row order, so
// that Summary can later ask which pairs ever got a status; m_ guards keys_ and started_ because
// the callbacks and Started may run on different threads.
class Screen : public MultiPortObserver {
  public:
    // The table has three columns, port, file and status, with widths 8 and 28 for the first two;
    // o.json is passed on so LiveRows knows the output mode.
    explicit Screen(const Options& o) : rows(o.json, {"port", "file", "status"}, {8, 28, 0}) {}
    void OnRowAdded(size_t index, const std::string& port, const std::string& file,
                    const std::string& status) override {
        {
            std::lock_guard<std::mutex> lock(m_);
            // The index is clamped to the current size, so an index past the end appends: with 3
            // keys, index 5 inserts at position 3, which keeps keys_ lined up with the row indexes
            // the run hands out.
            keys_.insert(keys_.begin() + static_cast<std::ptrdiff_t>(std::min(index, keys_.size())),
                         {port, file});
        }
        // LiveRows is called outside the lock, with the port in its shown form and the row's
        // initial status.
        rows.Added(index, {ShownPort(port), file, status});
    }
    void OnRowStatus(size_t index, const RowStatus& status) override {
        {
            std::lock_guard<std::mutex> lock(m_);
            // Any status event marks the pair as started; started_ is a set, so repeated statuses
            // count once, and an index with no key is ignored.
            if (index < keys_.size()) started_.insert(keys_[index]);
        }
        // A status whose result has ended is drawn as the row's verdict; any other status only
        // replaces the row's text.
        if (status.result.Ended())
            rows.Verdict(index, status.text, status.result);
        else
            rows.Status(index, status.text);
    }
    void OnRowRemoved(size_t index) override {
        {
            std::lock_guard<std::mutex> lock(m_);
            // Erasing shifts every later key down by one, as the run's rows shift; started_ keeps
            // the pair, so a removed row still counts as begun.
            if (index < keys_.size())
                keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(index));
        }
        rows.Removed(index);
    }
    // Whether the pair's row ever moved past its first status: a job was begun for it.
    bool Started(const std::string& port, const std::string& file) {
        std::lock_guard<std::mutex> lock(m_);
        // Both port and file must match, so the same image on another handheld is a different
        // pair.
        return started_.count({port, file}) > 0;
    }
    void OnStartAction(const std::string&, bool) override {}
    void OnMessage(const std::string& text) override { rows.Message(text); }
    // Run waits on this event once per round.
    void OnRunEnded() override { ended.Set(); }
    LiveRows rows;
    platform::Event ended{false};

  private:
    using Key = std::pair<std::string, std::string>;  // port, file
    // Guards keys_ and started_, which are reached from the run's callbacks and from Started.
    std::mutex m_;
    std::vector<Key> keys_;  // the rows' pairs, in row order
    std::set<Key> started_;
};

// The list's images, each once, read and checked before any port is touched; false (said
// why, `status` set) when the run cannot start. A name listed twice is refused with its lines:
// the run writes an image once per handheld, and a second row would claim a write that never
// happened.
bool ReadList(const Options& o, Context& ctx, const std::string& folder, UpdateListKind kind,
              std::vector<std::string>& names, std::vector<SkippedListEntry>& skipped,
              int& status) {
    // Set to failure first, so every early false return reports kExitFailed; only the image checks
    // at the end overwrite it with their own status.
    status = kExitFailed;
    // An empty cause means the list file can be opened.
    if (const std::string cause = FileAccessCause(o.file); !cause.empty()) {
        Error("No file selected!", o.file + ": " + cause);
        return false;
    }
    std::vector<uint8_t> bytes;
    // The read is capped at the list limit, so a large file such as an image given by mistake is
    // refused instead of parsed.
    const UpdateLoadError error = ReadFileBytes(o.file, bytes, update_file::kMaxListBytes);
    if (error == UpdateLoadError::TooLarge) {
        // The limit is shown in KiB, rounded down by integer division.
        Error(o.file + " is no update list: it is larger than " +
                  std::to_string(update_file::kMaxListBytes / 1024) + " KiB",
              "a list names the images beside it, one a line");
        return false;
    }
    if (error != UpdateLoadError::None) {
        Error("No file selected!", o.file + ": could not be read");
        return false;
    }
    // Maps each name to the 1-based line it was first listed on, so a repeat can name both lines.
    std::map<std::string, size_t> firstLine;
    size_t lineNumber = 0;
    for (size_t start = 0; start < bytes.size(); ++lineNumber) {
        size_t end = start;
        while (end < bytes.size() && bytes[end] != '\n') ++end;
        // The span excludes the newline; any other line ending is passed to ParseUpdateList as it
        // stands.
        const std::span<const uint8_t> line(bytes.data() + start, end - start);
        // After the last line start may be one past the size, which the loop condition stops on.
        start = end + 1;
        // A line may yield any number of names; entries the parser rejects are appended to skipped
        // instead of names.
        for (std::string& name : ParseUpdateList(line, kind, &skipped)) {
            // emplace does not replace an existing name, so at->second still holds the line where
            // the name first appeared.
            const auto [at, added] = firstLine.emplace(name, lineNumber + 1);
            if (!added) {
                Error(o.file + " lists " + name + " twice",
                      "line " + std::to_string(lineNumber + 1) + " repeats line " +
                          std::to_string(at->second) + "; list each image once");
                return false;
            }
            // The name is moved out because the parsed vector is not read again.
            names.push_back(std::move(name));
        }
    }
    // Skipped entries do not stop the run, but a non-empty list of them later keeps the result
    // from ok.
    for (const auto& entry : skipped) {
        if (o.json)
            Emit(Json{{"event", "skipped"}, {"file", entry.name}, {"reason", entry.reason}});
        else
            Error("skipped " + entry.name + ": " + entry.reason);
    }
    // Reached when every line was empty or skipped.
    if (names.empty()) {
        Error("No file selected!", o.file + " lists no image");
        return false;
    }
    // Each image is checked in list order; the first one that fails stops the read and passes its
    // own exit status to the caller.
    for (const auto& name : names)
        if ((status = CheckFileFirst(o, ctx, folder + name, {}, "multiport")) != kExitOk)
            return false;
    return true;
}

// How the run ended, in text: the rows that failed (a bounded few), then one line of counts. A
// run stopped early may leave thousands of rows never started; --json lists every one.
void Summary(Screen& screen, const std::vector<MultiPortRun::Row>& rows,
             const std::vector<MultiPortRun::Row>& notDone) {
    // At most this many failed rows are printed; the rest are only counted.
    constexpr size_t kShown = 20;
    std::set<std::pair<std::string, std::string>> left;
    for (const auto& row : notDone) left.emplace(row.port, row.file);
    // Installed is the count of rows with no entry in notDone: 10 rows with 3 not done gives 7.
    const size_t installed =
        static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [&](const auto& r) {
            return !left.count({r.port, r.file});
        }));
    size_t failed = 0, notStarted = 0;
    for (const auto& row : notDone) {
        // A pair that never got a status is counted as not started, never printed and never
        // counted as failed.
        if (!screen.Started(row.port, row.file)) {
            ++notStarted;
            continue;
        }
        // failed keeps counting past kShown so both the "more" line and the counts line are exact.
        if (++failed <= kShown)
            Emit(Shown("Not installed: " + ShownPort(row.port) + " " + row.file + " (" +
                       row.status + ")"));
    }
    if (failed > kShown)
        Emit("... and " + std::to_string(failed - kShown) + " more not installed (--json lists " +
             "every one)");
    // The counts line is printed only when something is left undone.
    if (!notDone.empty())
        Emit(std::to_string(installed) + " installed, " + std::to_string(failed) + " failed, " +
             std::to_string(notStarted) + " not started.");
}

int Run(const Options& o) {
    // Stop signals are blocked before any work and stay held until the StopSignal built from set
    // takes them over.
    const HeldStopSignals set = BlockStopSignals();
    Context ctx;
    if (!Prepare(o, ctx)) return kExitFailed;
    const size_t cut = o.file.find_last_of("/\\");
    const std::string folder = cut == std::string::npos ? "./" : o.file.substr(0, cut + 1);
    const std::string listName = cut == std::string::npos ? o.file : o.file.substr(cut + 1);
    UpdateListKind kind;
    // The kind comes only from the exact list name, compared with the name each kind expects.
    if (listName == UpdateListFileName(UpdateListKind::Bin))
        kind = UpdateListKind::Bin;
    else if (listName == UpdateListFileName(UpdateListKind::Aut))
        kind = UpdateListKind::Aut;
    else {
        Error("the list must be a bin.ini or an aut.ini, not " + listName);
        // A wrong list name is a usage error, not a failed run.
        return kExitUsage;
    }
    // The list and its images are looked at before any port: a wrong one costs no scan.
    std::vector<std::string> names;
    std::vector<SkippedListEntry> skipped;
    // status is written only by ReadList, which always sets it before returning.
    if (int status; !ReadList(o, ctx, folder, kind, names, skipped, status)) return status;
    StopSignal stop(set);
    QuietScans scans;
    PortWatch watch(*ctx.catalogue, scans, ctx.trace.get());
    DevTypeInfo product;
    // The product named is asked for with its family alone.
    if (!o.product.empty()) {
        if (!ResolveProduct(o, ctx, product)) return kExitFailed;
        watch.SetProduct(product);
    }
    // The connected handhelds are then compared with product.DevName; a single one of another name
    // refuses the whole run.
    if (!WatchedProduct(o, ctx, watch, scans, stop, false, product)) return kExitFailed;
    for (const auto& d : watch.Get().connected) {
        if (d.DevName != product.DevName) {
            Error("Devices are not all the same!");
            return kExitFailed;
        }
    }
    // The plan is made from the product, the multi-port way and the list's kind; a refusal ends
    // the run before any row is built.
    const UpgradePlan plan =
        UpgradePlan::For(product, UpgradeWay::MultiPort,
                         kind == UpdateListKind::Aut ? FileKind::Aut : FileKind::Bin);
    if (plan.Refused()) {
        Error(plan.refusal);
        return kExitFailed;
    }

    Screen screen(o);
    MultiPortRun run(screen);
    run.SetDevice(product);
    for (const auto& name : names) {
        // Every image is validated for the device before any write; the first one refused is
        // reported with its cause.
        if (!run.ValidateFile(folder + name)) {
            WrongFile(folder + name, FileCause(folder + name, product, *ctx.catalogue));
            return kExitFailed;
        }
    }
    if (!o.json)
        Emit(Shown("Multiple download into every " + product.ShowName + " (" + product.DevName +
                   ") from " + o.file));
    // Folder, file names, ports and attempt log are all set before BuildRows, which makes a row
    // for each handheld and image.
    run.SetFolder(folder);
    run.SetFileNames(names);
    run.SetPortList(WatchedPortList(watch));
    run.SetAttemptLog(HistoryFor("multiport", ctx));
    // The watch's hooks let port changes reach the run while it works.
    watch.SetRunHooks(run.WatchHooks());
    run.BuildRows();
    bool stopped = false;
    // Round 0 is the first pass and later rounds are retries: with --rounds 2 there are at most
    // three passes, fewer once every job is done.
    for (int round = 0; round <= o.rounds && !run.AllJobsDone(); ++round) {
        if (round > 0 && !o.json) Emit("Try Again");
        run.StartOrRetry();
        // A stop breaks out at once, leaving stopped set for the result and exit status.
        if (!WaitOrStop(screen.ended, stop)) {
            stopped = true;
            break;
        }
        screen.ended.Wait(0);
    }
    // The hooks are cleared before Close, so the watch no longer calls into the run once it is
    // closed.
    watch.ClearRunHooks();
    run.Close();
    // A pair whose handheld was pulled counts as not done, and a list whose entries were not all
    // written is not installed: the run is complete only when every handheld holds every image.
    const bool ok = !stopped && run.AllJobsDone() && skipped.empty();
    // Taken after Close, so it reflects the final state of every row.
    const std::vector<MultiPortRun::Row> notDone = run.NotDone();
    if (o.json) {
        // The JSON result lists every undone row, unlike the text summary, which shows at most
        // kShown.
        Json left = Json::array();
        for (const auto& row : notDone)
            left.push_back(
                Json{{"port", ShownPort(row.port)}, {"file", row.file}, {"status", row.status}});
        Emit(Json{{"event", "result"},
                  {"ok", ok},
                  {"cancelled", stopped},
                  {"button", run.StartCaption()},
                  {"skipped", skipped.size()},
                  {"notDone", left}});
    } else {
        Summary(screen, run.Rows(), notDone);
        // ok wins; then a stop; then a run whose jobs all finished but whose list had skipped
        // entries; else the failure line with the run's start caption.
        Emit(ok                  ? "All items have been installed."
             : stopped           ? "Stopped."
             : run.AllJobsDone() ? std::to_string(skipped.size()) + " entries of " + listName +
                                       " skipped (named above); the rest is installed."
                                 : "Some items failed: " + run.StartCaption());
    }
    // Stopped maps to cancelled, and any other outcome that is not ok maps to failed.
    return ok ? kExitOk : stopped ? kExitCancelled : kExitFailed;
}

void Define(CLI::App& sub, Options& o) {
    sub.add_option("--product", o.product,
                   "catalogue DevType or DevName; must match the handhelds");
    // Each round reruns only the rows that failed; the loop in Run stops early once all jobs are
    // done.
    sub.add_option("--rounds", o.rounds,
                   "\"Try Again\" rounds that rerun only the rows that failed "
                   "(default 0)");
    sub.add_option("LIST", o.file, "a bin.ini or aut.ini beside the images")->required();
}

}  // namespace

// The command is registered with its name, a short and a long help text, and the Define and Run
// functions.
Command MultiPortCommand() {
    return {"multiport", "every image of a bin.ini into every handheld of the product",
            "Every connected handheld of the product gets every image listed in LIST (a bin.ini\n"
            "or aut.ini beside the images), up to 8 handhelds at once, with a row per handheld\n"
            "and image; then up to N \"Try Again\" rounds that rerun only the rows that failed.\n"
            "The list and its images are checked before any port; a list naming an image twice\n"
            "is refused. Ctrl-C stops: the rows that failed are named, those never started\n"
            "counted (--json lists each). Exit status 0 only when every row ends\n"
            "\"OK     : Update done!\".",
            Define, Run};
}

}  // namespace kestrix::cli
