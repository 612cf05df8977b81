// kestrix-cli multiport: every image of a bin.ini (or aut.ini) into every connected handheld of
// the product, with "Try Again" rounds for the rows that failed.

#include <CLI/CLI.hpp>
#include <cstdio>

#include "../Output.h"
#include "Commands.h"
#include "core/packages/UpdateFile.h"
#include "core/workflows/MultiPortRun.h"
#include "core/workflows/PortJob.h"
#include "core/workflows/UpgradePlan.h"

namespace kestrix::cli {

namespace {

class Screen : public MultiPortObserver {
  public:
    explicit Screen(const Options& o) : rows(o.json, {"port", "file", "status"}, {8, 28, 0}) {}
    void OnRowAdded(size_t index, const std::string& port, const std::string& file,
                    const std::string& status) override {
        rows.Added(index, {port, file, status});
    }
    void OnRowStatus(size_t index, const RowStatus& status) override {
        rows.Status(index, status.text);
    }
    void OnRowRemoved(size_t index) override { rows.Removed(index); }
    void OnStartButton(const std::string&, bool) override {}
    void OnMessage(const std::string& text) override { rows.Message(text); }
    void OnRunEnded() override { ended.Set(); }
    LiveRows rows;
    platform::Event ended{false};
};

int Run(const Options& o) {
    const HeldStopSignals set = BlockStopSignals();
    Context ctx;
    if (!Prepare(o, ctx)) return kExitFailed;
    const size_t cut = o.file.find_last_of("/\\");
    const std::string folder = cut == std::string::npos ? "./" : o.file.substr(0, cut + 1);
    const std::string listName = cut == std::string::npos ? o.file : o.file.substr(cut + 1);
    UpdateListKind kind;
    if (listName == UpdateListFileName(UpdateListKind::Bin))
        kind = UpdateListKind::Bin;
    else if (listName == UpdateListFileName(UpdateListKind::Aut))
        kind = UpdateListKind::Aut;
    else {
        Error("the list must be a bin.ini or an aut.ini, not " + listName);
        return kExitUsage;
    }
    StopSignal stop(set);
    QuietScans scans;
    PortWatch watch(*ctx.catalogue, scans, ctx.trace.get());
    DevTypeInfo product;
    // The product named is asked for with its family alone.
    if (!o.product.empty()) {
        if (!ResolveProduct(o, ctx, product)) return kExitFailed;
        watch.SetProduct(product);
    }
    if (!WatchedProduct(o, ctx, watch, scans, stop, false, product)) return kExitFailed;
    for (const auto& d : watch.Get().connected) {
        if (d.DevName != product.DevName) {
            Error("Devices are not all the same!");
            return kExitFailed;
        }
    }
    const UpgradePlan plan =
        UpgradePlan::For(product, UpgradeWay::MultiPort,
                         kind == UpdateListKind::Aut ? FileKind::Aut : FileKind::Bin);
    if (plan.Refused()) {
        Error(plan.refusal);
        return kExitFailed;
    }
    std::vector<SkippedListEntry> skipped;
    UpdateLoadError listError = UpdateLoadError::None;
    const std::vector<std::string> names = ReadUpdateList(folder, kind, &skipped, &listError);
    if (listError == UpdateLoadError::TooLarge) {
        Error(o.file + " is no update list: it is larger than " +
                  std::to_string(update_file::kMaxListBytes / 1024) + " KiB",
              "a list names the images beside it, one a line");
        return kExitFailed;
    }
    for (const auto& entry : skipped) {
        if (o.json)
            Emit(Json{{"event", "skipped"}, {"file", entry.name}, {"reason", entry.reason}});
        else
            Emit("skipped " + Shown(entry.name) + ": " + entry.reason);
    }
    if (names.empty()) {
        Error("No file selected!", o.file + " lists no image");
        return kExitFailed;
    }

    Screen screen(o);
    MultiPortRun run(screen);
    run.SetDevice(product);
    for (const auto& name : names) {
        if (!run.ValidateFile(folder + name)) {
            Error(name + " is Wrong file!", FileCause(folder + name, product, *ctx.catalogue));
            return kExitFailed;
        }
    }
    if (!o.json)
        Emit(Shown("Multiple download into every " + product.ShowName + " (" + product.DevName +
                   ") from " + o.file));
    run.SetFolder(folder);
    run.SetFileNames(names);
    run.SetPortList(WatchedPortList(watch));
    watch.SetRunHooks(run.WatchHooks());
    run.BuildRows();
    bool stopped = false;
    for (int round = 0; round <= o.rounds && !run.AllJobsDone(); ++round) {
        if (round > 0 && !o.json) Emit("Try Again");
        run.PressStart();
        if (!WaitOrStop(screen.ended, stop)) {
            stopped = true;
            break;
        }
        screen.ended.Wait(0);
    }
    watch.ClearRunHooks();
    run.Close();
    // A pair whose handheld was pulled counts as not done, and a list whose entries were not all
    // written is not installed: the run is complete only when every handheld holds every image.
    const bool ok = !stopped && run.AllJobsDone() && skipped.empty();
    const std::vector<MultiPortRun::Row> notDone = run.NotDone();
    if (o.json) {
        Json left = Json::array();
        for (const auto& row : notDone)
            left.push_back(Json{{"port", row.port}, {"file", row.file}, {"status", row.status}});
        Emit(Json{{"event", "result"},
                  {"ok", ok},
                  {"cancelled", stopped},
                  {"button", run.StartCaption()},
                  {"skipped", skipped.size()},
                  {"notDone", left}});
    } else {
        for (const auto& row : notDone)
            Emit(Shown("Not installed: " + row.port + " " + row.file + " (" +
                       (row.status.empty() ? std::string("not started") : row.status) + ")"));
        Emit(ok                  ? "All items have been installed."
             : stopped           ? "Stopped."
             : run.AllJobsDone() ? std::to_string(skipped.size()) + " entries of " + listName +
                                       " skipped (named above); the rest is installed."
                                 : "Some items failed: " + run.StartCaption());
    }
    return ok ? kExitOk : stopped ? kExitCancelled : kExitFailed;
}

void Define(CLI::App& sub, Options& o) {
    sub.add_option("--product", o.product,
                   "catalogue DevType or DevName; must match the handhelds");
    sub.add_option("--rounds", o.rounds,
                   "\"Try Again\" rounds that rerun only the rows that failed "
                   "(default 0)");
    sub.add_option("LIST", o.file, "a bin.ini or aut.ini beside the images")->required();
}

}  // namespace

Command MultiPortCommand() {
    return {"multiport", "every image of a bin.ini into every handheld of the product",
            "Every connected handheld of the product gets every image listed in LIST (a bin.ini\n"
            "or aut.ini beside the images), up to 8 handhelds at once, with a row per handheld\n"
            "and image; then up to N \"Try Again\" rounds that rerun only the rows that failed.\n"
            "Ctrl-C stops. Exit status 0 only when every row ends \"OK     : Update done!\".",
            Define, Run};
}

}  // namespace kestrix::cli
