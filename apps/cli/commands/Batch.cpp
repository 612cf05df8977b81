// kestrix-cli batch: the production line. Every handheld of the product that is plugged in, now
// or later, is upgraded with one file once per connection.

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>

#include "../Output.h"
#include "Commands.h"
#include "core/packages/PublishedChecksum.h"
#include "core/packages/UpdateFile.h"
#include "core/workflows/BatchRun.h"
#include "core/workflows/PortJob.h"
#include "core/workflows/UpgradePlan.h"

namespace kestrix::cli {

namespace {

class Screen : public BatchObserver {
  public:
    Screen(const Options& o, int count)
        : rows(o.json, {"port", "status"}, {10, 0}), count_(count) {}
    void OnRowAdded(size_t index, const std::string& port, const std::string& status) override {
        rows.Added(index, {ShownPort(port), status});
    }
    void OnRowStatus(size_t index, const RowStatus& status) override {
        if (status.result.Ended())
            rows.Verdict(index, status.text, status.result);
        else
            rows.Status(index, status.text);
    }
    void OnRowRemoved(size_t index) override { rows.Removed(index); }
    void OnMessage(const std::string& text) override { rows.Message(text); }
    // The dialog closes when its last row goes; a production line waits for the next one.
    void OnCloseRequested() override {}
    // A handheld counts once it has its verdict; one pulled before it has left its place to
    // the next handheld (the run takes no more than the count).
    void OnConnectionEnded(const std::string&, const RunResult& result) override {
        const bool verdict =
            result.outcome == RunOutcome::Done || result.outcome == RunOutcome::Failed;
        if (verdict && count_ > 0 && ++verdicts_ >= count_) enough.Set();
    }
    LiveRows rows;
    platform::Event enough{true};

  private:
    int count_;
    std::atomic<int> verdicts_{0};
};

// Every handheld taken got its OK verdict; Ctrl-C before any handheld was taken is no success.
bool Succeeded(const BatchRun::Tally& tally, bool cancelled) {
    return tally.AllOk() && !(cancelled && tally.Verdicts() == 0);
}

// How the run ended: a JSON result, or a line per handheld cut short and the count.
void Report(const Options& o, const BatchRun::Tally& tally, bool cancelled) {
    const bool ok = Succeeded(tally, cancelled);
    Json cutShort = Json::array();
    for (const auto& row : tally.cutShortRows)
        cutShort.push_back(Json{{"port", ShownPort(row.port)}, {"status", row.status}});
    if (o.json) {
        Emit(Json{{"event", "result"},
                  {"ok", ok},
                  {"cancelled", cancelled},
                  {"verdicts", tally.Verdicts()},
                  {"failed", tally.failed},
                  {"unfinished", tally.cutShort},
                  {"cutShort", cutShort}});
    } else {
        for (const auto& row : tally.cutShortRows)
            Emit(Shown("Cut short: " + ShownPort(row.port) + " at \"" + row.status +
                       "\" - not upgraded; plug it in again."));
        Emit(std::to_string(tally.Verdicts()) + " upgraded (" + std::to_string(tally.failed) +
             " failed), " + std::to_string(tally.cutShort) + " cut short.");
    }
}

int Run(const Options& o) {
    const HeldStopSignals set = BlockStopSignals();
    Context ctx;
    if (!Prepare(o, ctx)) return kExitFailed;
    if (!HasImageExtension(o)) return kExitFailed;
    // The file is looked at before any port: a missing, empty or wrong one costs no scan.
    if (const int status = CheckFileFirst(o, ctx, o.file, o.sha256, "batch"); status != kExitOk)
        return status;
    std::string port;
    if (!SelectPort(o, &port)) return kExitFailed;
    StopSignal stop(set);
    QuietScans scans;
    PortWatch watch(*ctx.catalogue, scans, ctx.trace.get());
    DevTypeInfo product;
    // The product named is asked for with its family alone; a programmer still in its
    // application counts as the programmer product named: its run switches it to its loader,
    // as the download run does.
    if (!o.product.empty()) {
        if (!ResolveProduct(o, ctx, product)) return kExitFailed;
        watch.SetProduct(product);
    }
    if (!WatchedProduct(o, ctx, watch, scans, stop, true, product)) {
        if (!stop.stopped()) return kExitFailed;
        // Stopped while waiting for the first handheld: nothing was upgraded, and a script that
        // asked for JSON still reads how it ended.
        if (o.json) Report(o, {}, true);
        return kExitCancelled;
    }
    const UpgradePlan plan =
        UpgradePlan::For(product, UpgradeWay::Batch, o.aut ? FileKind::Aut : FileKind::Bin);
    if (plan.Refused()) {
        Error(plan.refusal);
        return kExitFailed;
    }

    Screen screen(o, o.count);
    BatchRun run(screen);
    run.SetUpdateKind(plan.kind);
    run.SetProduct(product);
    run.SetConnectionLimit(o.count);
    const std::string expectedSha256 = NormalizedSha256(o.sha256);
    if (!run.LoadUpdateImage(o.file, expectedSha256)) {
        WrongFile(o.file, FileCause(o.file, product, *ctx.catalogue, expectedSha256));
        return kExitFailed;
    }
    if (!o.json)
        Emit(Shown("Batch upgrade of every " + product.ShowName + " (" + product.DevName +
                   ") with " + o.file + "; Ctrl-C ends."));
    run.SetPortList(WatchedPortList(watch));
    run.SetAttemptLog(HistoryFor("batch", ctx));
    watch.SetRunHooks(run.WatchHooks());
    run.Open();
    const bool counted = WaitOrStop(screen.enough, stop);
    watch.ClearRunHooks();
    run.Close();
    // Every connection that got no OK verdict is counted: failed, or cut short (pulled before
    // its verdict, or still at work when Ctrl-C came).
    const BatchRun::Tally tally = run.Counts();
    Report(o, tally, !counted);
    if (Succeeded(tally, !counted)) return kExitOk;
    return counted ? kExitFailed : kExitCancelled;
}

void Define(CLI::App& sub, Options& o) {
    sub.add_option("--product", o.product,
                   "catalogue DevType or DevName; must match the first "
                   "handheld identified (a programmer still in its application "
                   "is taken as the programmer named)");
    sub.add_option("--port", o.port,
                   std::string("only the handheld on this port, COM<n> or ") +
                       platform::PortMap::PortPathName());
    sub.add_flag("--aut", o.aut, "take FILE as an .AUT image (default: a .bin image)");
    sub.add_option("--sha256", o.sha256, kSha256Help);
    sub.add_option("--count", o.count,
                   "take N handhelds in all and end once each has its verdict; the others plugged "
                   "in are left untouched (default: every one, until Ctrl-C)")
        ->check(CLI::PositiveNumber);
    sub.add_option("FILE", o.file, "the update file")->required();
}

}  // namespace

Command BatchCommand() {
    return {
        "batch", "production line: upgrade every handheld of the product plugged in",
        "Production line: every handheld of the product that is plugged in, now or later, is\n"
        "upgraded with FILE once per connection, up to 8 at once, with a live row per port;\n"
        "the product is that of the first handheld identified (--product, when given, must\n"
        "match it). Pulling a handheld before its OK verdict reports where it stopped and counts\n"
        "it as cut short. Runs until Ctrl-C, or with --count N until N handhelds have their\n"
        "verdict: it starts no more than N upgrades, never stops one that has begun, and a\n"
        "handheld pulled before its verdict leaves its place to the next one plugged in. Exit\n"
        "status 0 only when every handheld taken got its OK verdict (1 when one failed or was\n"
        "cut short, 130 when Ctrl-C came first and one had not). FILE is checked before any\n"
        "port is touched.",
        Define, Run};
}

}  // namespace kestrix::cli
