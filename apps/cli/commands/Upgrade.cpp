// kestrix-cli upgrade: one handheld upgraded as the download dialog does.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "../Output.h"
#include "Commands.h"
#include "core/device/STM32DevNew.h"
#include "core/packages/PublishedChecksum.h"
#include "core/packages/UpdateFile.h"
#include "core/workflows/DownloadRun.h"
#include "core/workflows/FamilyMemory.h"
#include "core/workflows/PortIdentify.h"
#include "core/workflows/UpgradePlan.h"

namespace kestrix::cli {

namespace {

// The download dialog's status line and progress bar, on the terminal.
class Screen : public DownloadObserver {
  public:
    explicit Screen(bool json) : bar_(json) {}
    void OnStatus(const std::string& text, bool verdict) override { bar_.Status(text, verdict); }
    void OnProgressRange(uint32_t blocks) override { bar_.Range(blocks); }
    void OnProgressStep() override { bar_.Step(); }
    void OnRetry(const RetryNote& note) override { bar_.Retry(note); }
    void OnAction(const std::string&, bool) override {}
    void OnRunEnded() override { ended.Set(); }
    void Finish() { bar_.Finish(); }
    void SetBytes(uint64_t bytes) { bar_.SetBytes(bytes); }
    platform::Event ended{true};

  private:
    ProgressBar bar_;
};

// Whether the port's handheld is the product, by the family's own rule for the name it gave
// (a PQ370 is taken for a PQ380). A programmer still in its application is the programmer
// product named: the run switches it to its loader.
bool HoldsProduct(const PortIdentity& r, const DevTypeInfo& product) {
    if (r.record.DevName == product.DevName) return true;
    if (product.USBType == ProtocolKind::Programmer && r.programmerApplication) return true;
    return product.USBType == ProtocolKind::NewGeneration &&
           r.family == ProtocolKind::NewGeneration &&
           CSTM32DevNew::ModelMatches(product.DevName, r.model);
}

// "COM7 holds RK110, not PQ380".
std::string Holds(const PortIdentity& r, const DevTypeInfo& product) {
    return ShownPort(r.portName) + " holds " + (r.InCatalogue() ? r.record.DevName : r.model) +
           ", not " + product.DevName;
}

// The handheld to upgrade: the product named, else the first one identified; its port: the one
// given, else the one whose handheld is the product (said aloud). Every port is asked on its
// own, all at once: with a product named, with its family alone (the other families only when
// it found nothing, to say what the ports hold); else the family remembered for its handheld
// first. `silent` is what to tell when no handheld answers in the end.
bool ChooseHandheld(const Options& o, Context& ctx, DevTypeInfo& product, std::string& port,
                    std::string& silent) {
    if (!o.product.empty() && !ResolveProduct(o, ctx, product)) return false;
    if (!o.product.empty() && product.USBType == ProtocolKind::Obd) {
        // Reached through the pass-through interface, not a serial port.
        WantPassThruNotice();
        return true;
    }
    std::vector<std::string> asked;
    for (const auto& [name, unused] : PortWatch::ListUsbPorts())
        if (name != PortWatch::kPassThruPortName) asked.push_back(name);
    FamilyMemory memory(FamilyMemory::DefaultPath());
    PortIdentifier identify(
        *ctx.catalogue,
        {.memory = &memory,
         .trace = ctx.trace.get(),
         .productFamily = o.product.empty() ? std::nullopt : std::optional(product.USBType),
         .explainSilence = true,
         .describedWaitsOnceFound = false});
    const std::vector<PortIdentity> found = identify.Identify(asked);
    if (o.product.empty()) {
        // As the generic panel: the first port (in the ports' order) whose handheld the
        // catalogue knows makes the product.
        auto first = std::find_if(found.begin(), found.end(),
                                  [](const PortIdentity& r) { return r.InCatalogue(); });
        if (first == found.end()) {
            // Ports that would not open were told as they happened: they are not silent.
            const std::vector<std::string> silentPorts = PortsNotTold(asked);
            if (asked.empty() || !silentPorts.empty())
                Error("Please insert the device.",
                      asked.empty() ? "no USB serial port is plugged in"
                                    : "no handheld answered on " + JoinPorts(silentPorts) +
                                          "; name the product with --product to upgrade one "
                                          "that is in its loader");
            return false;
        }
        product = first->record;
    }
    std::vector<std::string> matching, quiet, others;
    for (const PortIdentity& r : found) {
        if (!r.answered)
            quiet.push_back(r.portName);
        else if (HoldsProduct(r, product))
            matching.push_back(r.portName);
        else
            others.push_back(Holds(r, product));
    }
    // Every port answered with another handheld: refused now, before any run would look for
    // the product there. Either way round the words are the same.
    if (matching.empty() && quiet.empty() && !others.empty()) {
        Error(JoinPorts(others), "plug in the " + product.DevName +
                                     " named, or name the handheld plugged in with --product");
        return false;
    }
    if (matching.empty()) {
        const std::vector<std::string> silentPorts = PortsNotTold(asked);
        // Every port asked would not open, and each was told with what to do.
        if (asked.empty() || !silentPorts.empty())
            silent = "no handheld of " + product.DevName + " answered on " +
                     (asked.empty() ? "any port" : JoinPorts(silentPorts));
        if (!others.empty())
            silent += silent.empty() ? JoinPorts(others) : " (" + JoinPorts(others) + ")";
    }
    if (!port.empty()) return true;
    if (!matching.empty()) {
        port = matching.front();
        platform::PortMap::SetCurrentFilter(platform::PortMap::Filter{{port}, {}, {}});
        if (matching.size() > 1)
            Emit(Shown(product.DevName + " answered on " + JoinPorts(matching) + "; taking " +
                       ShownPort(port) + " (choose another with --port)."));
    } else if (!quiet.empty()) {
        // A handheld in its loader may not answer the name question: the run looks among the
        // ports that stayed silent, never on one that holds another product.
        platform::PortMap::SetCurrentFilter(platform::PortMap::Filter{quiet, {}, {}});
    }
    return true;
}

// Whether the run failed where a handheld that is not there, or not the product's, fails: the
// ports asked then say why. A file refused, a handheld of another name in its loader, an erase
// or a check that failed are news of their own.
bool HandheldMissed(const RunResult& r) {
    if (r.outcome != RunOutcome::Failed) return false;
    switch (r.stage) {
        case RunStage::File:
            return false;
        case RunStage::Connect:
            return r.step != TransferStep::Identify;
        case RunStage::Transfer:
            return r.step != TransferStep::Erase && r.step != TransferStep::Check;
    }
    return false;
}

int Run(const Options& o) {
    const HeldStopSignals set = BlockStopSignals();
    Context ctx;
    if (!Prepare(o, ctx)) return kExitFailed;
    if (!HasImageExtension(o)) return kExitFailed;
    // The file is looked at before any port: a missing, empty or wrong one costs no scan.
    if (const int status = CheckFileFirst(o, ctx, o.file, o.sha256, "upgrade"); status != kExitOk)
        return status;
    const std::string expectedSha256 = NormalizedSha256(o.sha256);
    std::string port, silent;
    if (!SelectPort(o, &port)) return kExitFailed;
    DevTypeInfo product;
    if (!ChooseHandheld(o, ctx, product, port, silent)) return kExitFailed;
    CaptureProduct(ctx, product);
    const UpgradePlan plan =
        UpgradePlan::For(product, UpgradeWay::Download, o.aut ? FileKind::Aut : FileKind::Bin);

    Screen screen(o.json);
    DownloadRun run(screen);
    run.SetProduct(product);
    run.SetFileKind(plan.kind);
    run.SetTraceLog(ctx.trace.get());
    run.SetExpectedSha256(expectedSha256);
    run.SetAttemptLog(HistoryFor("upgrade", ctx));
    if (!o.json)
        Emit(Shown("Upgrading " + product.ShowName + " (" + product.DevName + ")" +
                   (port.empty() ? "" : " on " + ShownPort(port)) + " with " + o.file));
    if (!run.ReadFile(o.file)) {
        WrongFile(o.file, FileCause(o.file, product, *ctx.catalogue, expectedSha256));
        return kExitFailed;
    }
    screen.SetBytes(run.ImageLength());
    StopSignal stop(set);
    run.Start();
    const bool cancelled = !WaitOrStop(screen.ended, stop);
    // Ctrl-C: what the dialog's Cancel button does.
    if (cancelled) run.Act();
    run.WaitWorker(2000);
    screen.Finish();
    const std::string status = run.StatusText();
    const RunResult result = run.Result();
    const bool ok = !cancelled && result.IsDone();
    // What the ports said when the handheld was missed, else where the run stopped and why.
    const std::string missed = !cancelled && HandheldMissed(result) ? silent : std::string();
    const std::string cause = !missed.empty() ? missed : CauseText(result);
    if (o.json) {
        Json out{{"event", "result"}, {"ok", ok}, {"cancelled", cancelled}, {"status", status}};
        if (!port.empty()) out["port"] = ShownPort(port);
        AddCauseFields(out, result);
        if (!missed.empty()) out["cause"] = missed;
        Emit(out);
    } else if (cancelled) {
        Emit("Cancelled.");
        Cause(cause);
    } else {
        Cause(cause);
    }
    // The dialog's "ok": the port is let go as a confirmed run does.
    if (ok) run.Act();
    return ok ? kExitOk : cancelled ? kExitCancelled : kExitFailed;
}

void Define(CLI::App& sub, Options& o) {
    sub.add_option("--product", o.product,
                   "catalogue DevType or DevName (default: the product of "
                   "the handheld that is plugged in)");
    sub.add_option("--port", o.port,
                   std::string("the port of the handheld, COM<n> or ") +
                       platform::PortMap::PortPathName() +
                       " (default: the port whose handheld is the product)");
    sub.add_flag("--aut", o.aut, "take FILE as an .AUT image (default: a .bin image)");
    sub.add_option("--sha256", o.sha256, kSha256Help);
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
