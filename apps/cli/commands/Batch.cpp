// kestrix-cli batch: the production line. Every handheld of the product that is plugged in, now
// or later, is upgraded with one file once per connection.

#include <CLI/CLI.hpp>
#include <cstdio>

#include "../Output.h"
#include "Commands.h"
#include "core/packages/UpdateFile.h"
#include "core/workflows/BatchRun.h"
#include "core/workflows/PortJob.h"

namespace kestrix::cli {

namespace {

bool IsVerdict(const std::string& status) {
    return status.rfind("OK ", 0) == 0 || status.rfind("NG ", 0) == 0;
}

class Screen : public BatchObserver {
public:
    Screen(const Options& o, int count) : rows(o.json, {"port", "status"}, {10, 0}), count_(count) {}
    void OnRowAdded(size_t index, const std::string& port, const std::string& status) override {
        rows.Added(index, {port, status});
    }
    void OnRowStatus(size_t index, const std::string& status) override {
        rows.Status(index, status);
        if (!IsVerdict(status)) return;
        std::lock_guard<std::mutex> lock(m_);
        ++verdicts;
        if (status.rfind("OK ", 0) != 0) ++failed;
        if (count_ > 0 && verdicts >= count_) enough.Set();
    }
    void OnRowRemoved(size_t index) override { rows.Removed(index); }
    void OnMessage(const std::string& text) override { rows.Message(text); }
    // The dialog closes when its last row goes; a production line waits for the next one.
    void OnCloseRequested() override {}
    LiveRows rows;
    platform::Event enough{true};
    std::mutex m_;
    int verdicts = 0, failed = 0;

private:
    int count_;
};

int Run(const Options& o) {
    sigset_t set = BlockStopSignals();
    Context ctx;
    if (!Prepare(o, ctx)) return kExitFailed;
    if (!HasImageExtension(o)) return kExitFailed;
    std::string port;
    if (!SelectPort(o, &port)) return kExitFailed;
    std::string error;
    platform::PortMap::EnsureFolder(o.portMap, &error);
    StopSignal stop(set);
    QuietScans scans;
    PortWatch watch(*ctx.catalogue, scans, ctx.trace.get());
    DevTypeInfo product;
    if (!WatchedProduct(o, ctx, watch, scans, stop, true, product))
        return stop.stopped() ? kExitCancelled : kExitFailed;
    if (!o.aut && IsProgrammerRelative(product.DevType)) {
        Error("This device does not support batch upgrades!");
        return kExitFailed;
    }

    Screen screen(o, o.count);
    BatchRun run(screen);
    run.SetUpdateKind(o.aut ? 1 : product.DevType == dev_type::kKora ? 2 : 0);
    run.SetProduct(product);
    if (!run.LoadUpdateImage(o.file)) {
        WrongFile(o.file, FileCause(o.file, product, *ctx.catalogue));
        return kExitFailed;
    }
    if (!o.json)
        Emit("Batch upgrade of every " + product.ShowName + " (" + product.DevName + ") with " + o.file +
             "; Ctrl-C ends.");
    run.SetPortList(WatchedPortList(watch));
    watch.SetRunHooks(run.WatchHooks());
    run.Open();
    const bool counted = WaitOrStop(screen.enough, stop);
    watch.ClearRunHooks();
    run.Close();
    int verdicts, failed;
    {
        std::lock_guard<std::mutex> lock(screen.m_);
        verdicts = screen.verdicts;
        failed = screen.failed;
    }
    // Rows still without a verdict were cut short by Ctrl-C.
    int unfinished = 0;
    for (const auto& row : run.Rows())
        if (!IsVerdict(row.status)) ++unfinished;
    const bool ok = failed == 0 && unfinished == 0;
    if (o.json)
        Emit(Json{{"event", "result"},
                  {"ok", ok},
                  {"cancelled", !counted},
                  {"verdicts", verdicts},
                  {"failed", failed},
                  {"unfinished", unfinished}});
    else
        Emit(std::to_string(verdicts) + " upgraded (" + std::to_string(failed) + " failed), " +
             std::to_string(unfinished) + " cut short.");
    return unfinished ? kExitCancelled : ok ? kExitOk : kExitFailed;
}

void Define(CLI::App& sub, Options& o) {
    sub.add_option("--product", o.product, "catalogue DevType or DevName; must match the first "
                                           "handheld identified");
    sub.add_option("--port", o.port, "only the handheld on this port, COM<n> or a tty path");
    sub.add_flag("--aut", o.aut, "take FILE as an .AUT image (default: a .bin image)");
    sub.add_option("--count", o.count, "end once N handhelds have their verdict (default: until Ctrl-C)");
    sub.add_option("FILE", o.file, "the update file")->required();
}

}  // namespace

Command BatchCommand() {
    return {"batch", "production line: upgrade every handheld of the product plugged in",
            "Production line: every handheld of the product that is plugged in, now or later, is\n"
            "upgraded with FILE once per connection, up to 8 at once, with a live row per port;\n"
            "the product is that of the first handheld identified (--product, when given, must\n"
            "match it). Pulling a handheld before its OK verdict reports where it stopped. Runs\n"
            "until Ctrl-C or until N handhelds have their verdict; exit status 0 only when every\n"
            "verdict is OK.",
            Define, Run};
}

}  // namespace kestrix::cli
