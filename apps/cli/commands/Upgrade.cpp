// kestrix-cli upgrade: one handheld upgraded as the download dialog does.

#include <poll.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>

#include "../Output.h"
#include "Commands.h"
#include "core/packages/UpdateFile.h"
#include "core/workflows/DownloadRun.h"

namespace kestrix::cli {

namespace {

// The download dialog's status line and progress bar, on the terminal.
class Screen : public DownloadObserver {
public:
    explicit Screen(bool json) : bar_(json) {}
    void OnStatus(const std::string& text, bool verdict) override { bar_.Status(text, verdict); }
    void OnProgressRange(uint32_t blocks) override { bar_.Range(blocks); }
    void OnProgressStep() override { bar_.Step(); }
    void OnButton(const std::string&, bool) override {}
    void OnRunEnded() override { ended.Set(); }
    void Finish() { bar_.Finish(); }
    platform::Event ended{true};

private:
    ProgressBar bar_;
};

int Run(const Options& o) {
    sigset_t set = BlockStopSignals();
    Context ctx;
    if (!Prepare(o, ctx)) return kExitFailed;
    if (!HasImageExtension(o)) return kExitFailed;
    DevTypeInfo product;
    if (!ResolveProduct(o, ctx, product)) return kExitFailed;
    // The file kind of the panel's buttons: programmer products take 2 from the .bin button.
    int fileKind = o.aut ? 1
                   : (product.DevType == dev_type::kKora || IsProgrammerRelative(product.DevType)) ? 2
                                                                                                  : 0;

    Screen screen(o.json);
    DownloadRun run(screen);
    run.SetProduct(product);
    run.SetFileKind(fileKind);
    run.SetTraceLog(ctx.trace.get());
    if (!o.json) Emit("Upgrading " + product.ShowName + " (" + product.DevName + ") with " + o.file);
    if (!run.ReadFile(o.file)) {
        std::fprintf(stderr, "kestrix-cli: %s Wrong file!\n", o.file.c_str());
        if (o.json) Emit(Json{{"event", "result"}, {"ok", false}, {"status", "Wrong file!"}});
        return kExitFailed;
    }
    StopSignal stop(set);
    run.Start();
    const bool cancelled = !WaitOrStop(screen.ended, stop);
    // Ctrl-C: what the dialog's Cancel button does.
    if (cancelled) run.PressButton();
    run.WaitWorker(2000);
    screen.Finish();
    const std::string status = run.StatusText();
    const bool ok = !cancelled && status == "Update done!";
    if (o.json)
        Emit(Json{{"event", "result"}, {"ok", ok}, {"cancelled", cancelled}, {"status", status}});
    else if (cancelled)
        Emit("Cancelled.");
    if (ok && run.ButtonCaption() == "ok") run.PressButton();
    return ok ? kExitOk : cancelled ? kExitCancelled : kExitFailed;
}

void Define(CLI::App& sub, Options& o) {
    sub.add_option("--product", o.product, "catalogue DevType or DevName (default: the product of "
                                           "the handheld that is plugged in)");
    sub.add_flag("--aut", o.aut, "take FILE as an .AUT image (default: a .bin image)");
    sub.add_option("FILE", o.file, "the update file")->required();
}

}  // namespace

Command UpgradeCommand() {
    return {"upgrade", "upgrade one handheld with FILE",
            "Upgrades one handheld with FILE, as the download dialog does: the file is checked\n"
            "against the product, the handheld found, erased, written and verified. Ctrl-C\n"
            "cancels. Exit status 0 only after \"Update done!\".",
            Define, Run};
}

}  // namespace kestrix::cli
