#include <poll.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "Cli.h"
#include "Output.h"
#include "core/device/PassThru.h"
#include "core/packages/UpdateFile.h"

namespace kestrix::cli {

sigset_t BlockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR2);  // wakes the signal thread when the program ends
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

StopSignal::StopSignal(sigset_t set) : set_(set) {
    thread_ = std::thread([this] {
        int sig = 0;
        sigwait(&set_, &sig);
        if (sig != SIGUSR2) {
            stopped_ = true;
            event.Set();
        }
    });
}

StopSignal::~StopSignal() {
    // Wake the signal thread with a signal it waits for but ignores.
    pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
}

namespace {

const char* ProblemName(platform::PortProblem p) {
    switch (p) {
        case platform::PortProblem::Permission: return "permission";
        case platform::PortProblem::Busy: return "busy";
        case platform::PortProblem::Gone: return "gone";
        default: return "other";
    }
}

// A port that would not open is told once, as it happens: the scans that met it only see a
// handheld that did not answer.
void TellPortProblems(const Options& o, Context& ctx) {
    const bool json = o.json;
    ctx.portProblems = std::make_unique<platform::PortProblemLog::Subscription>(
        [json](const platform::PortDiagnosis& d) {
            const std::string text = platform::DescribePortProblem(d);
            if (json)
                Emit(Json{{"event", "port-problem"}, {"node", d.node}, {"problem", ProblemName(d.problem)},
                          {"text", text}});
            else
                std::fprintf(stderr, "kestrix-cli: %s\n", text.c_str());
        });
}

}  // namespace

bool Prepare(const Options& o, Context& ctx) {
    platform::PortMap::SetCurrent(o.sysfs, o.portMap);
    ctx.trace = std::make_unique<CTraceLog>(CTraceLog::Clock{}, o.logDir);
    TellPortProblems(o, ctx);
    ctx.catalogue = std::make_unique<CConfigHelper>(ctx.trace.get());
    std::string path = o.catalogue.empty() ? ctx.catalogue->GetConfigPath() : o.catalogue;
    if (!ctx.catalogue->LoadConfig(path)) {
        std::fprintf(stderr,
                     "kestrix-cli: the device catalogue %s could not be read. Check that the file "
                     "exists and is valid, or give another with --catalogue.\n",
                     path.c_str());
        return false;
    }
    CPassThru::SetLoadFailureHandler([](const std::string& text, const std::string& caption) {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    });
    return true;
}

bool HasImageExtension(const Options& o) {
    if (PathHasExtensionText(o.file, o.aut ? update_file::kAutExtension : update_file::kBinExtension))
        return true;
    std::fprintf(stderr, "kestrix-cli: File format incorrect! (%s is not a %s image)\n", o.file.c_str(),
                 o.aut ? ".AUT" : ".bin");
    return false;
}

bool ResolveProduct(const Options& o, Context& ctx, DevTypeInfo& product) {
    if (!o.product.empty()) {
        char* end = nullptr;
        long number = std::strtol(o.product.c_str(), &end, 10);
        product = (*end == '\0') ? ctx.catalogue->GetDevTypeInfo(static_cast<int32_t>(number))
                                 : ctx.catalogue->GetDevTypeInfo(o.product);
        if (product.DevName.empty()) {
            std::fprintf(stderr, "kestrix-cli: no product %s in the catalogue.\n", o.product.c_str());
            return false;
        }
        return true;
    }
    QuietScans scans;
    PortWatch watch(*ctx.catalogue, scans, ctx.trace.get());
    watch.Scan();
    auto s = watch.Get();
    if (!s.HasProduct()) {
        std::fprintf(stderr,
                     "kestrix-cli: Please insert the device. (No handheld answered on the USB serial "
                     "ports; name the product with --product to upgrade one that is in its loader.)\n");
        return false;
    }
    product = s.product;
    return true;
}

bool WatchedProduct(const Options& o, Context& ctx, PortWatch& watch, QuietScans& scans,
                    StopSignal& stop, bool wait, DevTypeInfo& product) {
    watch.Scan();
    watch.Start();
    if (!watch.Get().HasProduct() && wait) {
        if (!o.json) Emit("Waiting for a handheld; Ctrl-C ends.");
        while (!watch.Get().HasProduct()) {
            pollfd p[2] = {{stop.event.fd(), POLLIN, 0}, {scans.scanned.fd(), POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno == EINTR) continue;
            if (p[0].revents & POLLIN) return false;
            scans.scanned.Wait(0);
        }
    }
    product = watch.Get().product;
    if (product.DevName.empty()) {
        std::fprintf(stderr, "kestrix-cli: Please insert the device.\n");
        return false;
    }
    if (!o.product.empty()) {
        DevTypeInfo wanted;
        if (!ResolveProduct(o, ctx, wanted)) return false;
        if (wanted.DevName != product.DevName) {
            std::fprintf(stderr, "kestrix-cli: the handheld plugged in is a %s (%s), not a %s.\n",
                         product.ShowName.c_str(), product.DevName.c_str(), wanted.DevName.c_str());
            return false;
        }
    }
    return true;
}

bool WaitOrStop(platform::Event& done, StopSignal& stop) {
    pollfd p[2] = {{done.fd(), POLLIN, 0}, {stop.event.fd(), POLLIN, 0}};
    while (poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    return done.IsSet();
}

}  // namespace kestrix::cli
