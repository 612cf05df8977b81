// kestrix-sim: plugs simulated handhelds in through the port-map folder and serves them until
// interrupted. Removing a device's link (or stopping this program) unplugs it.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/packages/ConfigHelper.h"
#include "core/packages/Sha256.h"
#include "core/packages/UpdateFile.h"
#include "core/platform/EscapedText.h"
#include "core/platform/PassThruPresence.h"
#include "core/shell/ModulePath.h"
#include "sim/lib/PtyLink.h"
#include "sim/lib/ReplayDevice.h"
#include "sim/lib/ReportPrinter.h"
#include "sim/lib/SimRegistry.h"

using namespace kestrix;

namespace {

// Prints the help text to `out`: stdout for --help, stderr when nothing was given to plug in. The
// family list comes from sim::SimFamilies, so it always matches what a spec can name.
void Usage(FILE* out) {
    std::fprintf(
        out,
        "Usage: kestrix-sim [options] FAMILY:COM<n>[:key=value...] ...\n"
        "Plugs simulated handhelds in as USB serial ports and serves them until Ctrl-C;\n"
        "then prints what each one's flash holds (its size and SHA-256).\n\n"
        "Options:\n"
        "  --port-map DIR   port-map folder (default: %s)\n"
        "  --baud N         pace every link at N baud, 10 bits a byte (default 115200; 0: "
        "unpaced)\n"
        "  --for SECONDS    stop after this long instead of waiting for Ctrl-C\n"
        "  --passthru IDENT also plug in the vehicle-communication interface with an OBD\n"
        "                   handheld identifying as IDENT (e.g. 'RK160|1'); the program that\n"
        "                   uses it loads the simulated library: export what is printed\n"
        "  --version        the version, then exit\n"
        "  --help           this text\n\n"
        "kestrix-sim --make-file OUT --product NAME [--size KIB] [--catalogue FILE]\n"
        "  writes a valid update file for the catalogue product NAME (DevName) with a body of\n"
        "  KIB KiB (default 64), for trying upgrades against simulated handhelds\n\n"
        "Per device, after FAMILY:COM<n>:\n"
        "  group=cdc|vcp    which group of ports it appears in (cdc)\n"
        "  baud=N           its own pacing\n"
        "  link=MODEL       how its USB link carries bytes: wire (paced at the baud rate,\n"
        "                   the default), usb-cdc (64-byte packets, one a direction per\n"
        "                   1 ms frame, baud ignored) or vcp (a USB-serial bridge: paced at\n"
        "                   the baud rate, replies held by a latency timer)\n"
        "  latency-ms=N     vcp latency timer (16; 1 is low-latency mode)\n"
        "  packets=N        usb-cdc packets a direction per frame (1)\n"
        "  faults=SPEC      scripted faults, ';'-separated: drop:C1@2;wrong:84@0=81;\n"
        "                   split:C2@0;delay:C0@0=300;refuse:12@0=81;silent-from-block:3;\n"
        "                   unplug-after-block:5;delay-all:20;split-all\n"
        "                   split:C2@0=5/3 cuts that reply after its 3rd byte, 5 ms apart\n"
        "  report=FILE      print FILE's text to the host as the handheld's report, first\n"
        "                   after report-after=MS (1000), then every report-every=MS (5000;\n"
        "                   0: once); open the port at 57600 baud to read it\n\n"
        "Families:\n",
        platform::PortMap::DefaultFolder().c_str());
    // One line per registered family, its name padded to ten columns.
    for (const auto& [name, family] : sim::SimFamilies())
        std::fprintf(out, "  %-10s %s\n", name.c_str(), family.description.c_str());
    std::fprintf(
        out,
        "\nReplay: replay:COM<n>:capture=FILE[:port=PORT] plugs in the handheld a capture\n"
        "(kestrix-cli --capture FILE) recorded on PORT: every frame the host sends is compared\n"
        "with the recorded one and answered with the recorded reply after the recorded delay.\n"
        "Where the host departs from the recording, which frame and which byte is said on\n"
        "stderr and the handheld answers nothing more; the exit status is then 1. Image bodies\n"
        "the capture left out are compared by length and SHA-256. The OBD handheld of a\n"
        "capture is played back by the simulated pass-through library:\n"
        "  export KESTRIX_PASSTHRU_SIM_DEVICE=replay:FILE\n");
    std::fprintf(out, "\nExample: kestrix-sim firstgen:COM3:name=RK110 firstgen:COM4:name=RK120\n");
}

// Every separator makes a new piece, empty ones included: "a::b" gives "a", "", "b", and an empty
// string gives one empty piece. On the last piece `at` is npos, so substr takes the rest.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// Writes an update file that the product's checks accept around a body of `kib` KiB.
int MakeFile(const std::string& out, const std::string& productName, int kib,
             std::string catalogue) {
    CConfigHelper config;
    // An empty catalogue argument means the configuration's own catalogue path.
    if (catalogue.empty()) catalogue = config.GetConfigPath();
    if (!config.LoadConfig(catalogue)) {
        std::fprintf(stderr, "kestrix-sim: cannot read the catalogue %s\n", catalogue.c_str());
        return 1;
    }
    DevTypeInfo product = config.GetDevTypeInfo(productName);
    // The code treats an empty DevName as the product not being in the catalogue.
    if (product.DevName.empty()) {
        std::fprintf(stderr, "kestrix-sim: no product %s in %s\n", productName.c_str(),
                     catalogue.c_str());
        return 1;
    }
    std::vector<uint8_t> body(static_cast<size_t>(kib) * 1024);
    // Each byte is i*131 plus the KiB index, kept to its low 8 bits: byte 1 is 131, and byte 1024
    // is (134144 + 1) mod 256 = 1. So the pattern repeats every 256 bytes within a KiB and shifts
    // by one from each KiB to the next.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 131 + (i >> 10));
    std::vector<uint8_t> file = MakeUpdateFile(product, body, product.DevName);
    std::ofstream stream(out, std::ios::binary);
    stream.write(reinterpret_cast<const char*>(file.data()),
                 static_cast<std::streamsize>(file.size()));
    // One check after the write covers both a file that could not be opened and a failed write,
    // since either leaves the stream failed.
    if (!stream) {
        std::fprintf(stderr, "kestrix-sim: cannot write %s\n", out.c_str());
        return 1;
    }
    std::printf("wrote %s: %zu bytes for %s\n", out.c_str(), file.size(), product.DevName.c_str());
    return 0;
}

}  // namespace

// Parses the options, then either writes an update file or plugs in the devices. It waits for a
// signal, unplugs them and prints what each carried. Exit 2 means bad arguments, 1 a failure while
// running or a replay the host departed from, and 0 otherwise.
int main(int argc, char** argv) {
    std::string folder = platform::PortMap::DefaultFolder();
    int baud = 115200;
    int seconds = -1;
    std::vector<std::string> specs;
    std::string makeFile, product, catalogue, passthru;
    int kib = 64;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the argument after an option as its value and advances `i` past it; a missing
        // value exits with status 2 at once.
        auto value = [&](const char* what) -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kestrix-sim: %s needs a value\n", what);
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("kestrix-sim %s\n", KESTRIX_VERSION);
            return 0;
        } else if (arg == "--port-map") {
            folder = value("--port-map");
        } else if (arg == "--baud") {
            // atoi gives 0 for text that is not a number, which the help text treats as unpaced.
            baud = std::atoi(value("--baud").c_str());
        } else if (arg == "--passthru") {
            passthru = value("--passthru");
        } else if (arg == "--make-file") {
            makeFile = value("--make-file");
        } else if (arg == "--product") {
            product = value("--product");
        } else if (arg == "--size") {
            kib = std::atoi(value("--size").c_str());
        } else if (arg == "--catalogue") {
            catalogue = value("--catalogue");
        } else if (arg == "--for") {
            seconds = std::atoi(value("--for").c_str());
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "kestrix-sim: unknown option %s (see --help)\n", arg.c_str());
            return 2;
        } else {
            specs.push_back(arg);
        }
    }
    // --make-file wins over everything else: the device specs and --passthru are then ignored.
    if (!makeFile.empty()) return MakeFile(makeFile, product, kib, catalogue);
    if (specs.empty() && passthru.empty()) {
        Usage(stderr);
        return 2;
    }
    std::string error;
    if (!platform::PortMap::EnsureFolder(folder, &error)) {
        std::fprintf(stderr, "kestrix-sim: %s\n", error.c_str());
        return 1;
    }

    // Signals are taken synchronously below, so block them before any thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGALRM);
    // Threads started later inherit this mask, so these signals reach none of them and are
    // collected only by the sigwait below.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::vector<std::unique_ptr<sim::PtyLink>> links;
    std::vector<std::unique_ptr<sim::ReportPrinter>> printers;
    std::vector<std::shared_ptr<sim::ReplayDevice>> replays;
    for (const std::string& spec : specs) {
        // Parameter values may hold ':' themselves (faults=drop:C1@2): a piece that does not
        // start with a key= belongs to the value before it.
        std::vector<std::string> parts;
        // Example: "firstgen:COM3:faults=drop:C1@2;wrong:84@0=81" splits into firstgen, COM3,
        // faults=drop, C1@2;wrong and 84@0=81. The fourth piece has no '=', and the fifth has
        // digits and '@' before its '=', so neither counts as a key. Both are joined back, giving
        // faults=drop:C1@2;wrong:84@0=81.
        for (const std::string& piece : Split(spec, ':')) {
            size_t eq = piece.find('=');
            bool isKey = eq != std::string::npos && eq > 0 &&
                         piece.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") >= eq;
            // Joining starts only from the third part on, so the family and port name are never
            // absorbed into a value.
            if (parts.size() >= 3 && !isKey)
                parts.back() += ":" + piece;
            else
                parts.push_back(piece);
        }
        if (parts.size() < 2) {
            std::fprintf(stderr, "kestrix-sim: '%s': expected FAMILY:COM<n>\n", spec.c_str());
            return 2;
        }
        auto family = sim::SimFamilies().find(parts[0]);
        int number = platform::PortNumberFromName(parts[1]);
        // The port name must start with "COM" and give a number above zero.
        if (family == sim::SimFamilies().end() || number <= 0 || parts[1].rfind("COM", 0) != 0) {
            std::fprintf(stderr, "kestrix-sim: '%s': unknown family or port name (see --help)\n",
                         spec.c_str());
            return 2;
        }
        sim::SimParams params;
        for (size_t k = 2; k < parts.size(); ++k) {
            auto eq = parts[k].find('=');
            if (eq == std::string::npos) {
                std::fprintf(stderr, "kestrix-sim: '%s': expected key=value\n", parts[k].c_str());
                return 2;
            }
            // A key given twice keeps its last value.
            params[parts[k].substr(0, eq)] = parts[k].substr(eq + 1);
        }
        sim::Faults faults;
        std::string faultText = params.count("faults") ? params["faults"] : "";
        // Faults::Parse is handed the fault list with ',' in place of every ';'.
        for (char& c : faultText)
            if (c == ';') c = ',';
        if (!sim::Faults::Parse(faultText, faults, &error)) {
            std::fprintf(stderr, "kestrix-sim: %s\n", error.c_str());
            return 2;
        }
        auto device = family->second.make(params, faults, &error);
        if (!device) {
            std::fprintf(stderr, "kestrix-sim: '%s': %s\n", spec.c_str(), error.c_str());
            return 2;
        }
        // Replay devices report each departure on stderr as it happens, with control bytes
        // escaped. A shared pointer is kept to each so their outcome can be read after the run.
        if (auto* replay = dynamic_cast<sim::ReplayDevice*>(device.get())) {
            replay->OnDeparture([](const sim::ReplayDevice::Departure& d) {
                std::fprintf(stderr, "kestrix-sim: replay %s\n",
                             platform::EscapeControlBytes(d.text).c_str());
            });
            replays.push_back(std::static_pointer_cast<sim::ReplayDevice>(device));
        }
        sim::PtyLink::Options options;
        options.folder = folder;
        options.comNumber = number;
        // Any group other than "vcp", including none at all, puts the port in the cdc group.
        options.group = params["group"] == "vcp" ? platform::PortMap::Group::Vcp
                                                 : platform::PortMap::Group::Cdc;
        int deviceBaud = baud;
        // A per-device baud= overrides the global --baud, which serves as its default.
        if (!sim::IntParam(params, "baud", baud, deviceBaud, &error)) {
            std::fprintf(stderr, "kestrix-sim: %s\n", error.c_str());
            return 2;
        }
        options.baud = static_cast<uint32_t>(deviceBaud);
        // The link model is parsed only when given; otherwise the options keep their default
        // model.
        if (params.count("link") && !sim::PtyLink::ParseModel(params["link"], options.model)) {
            std::fprintf(stderr, "kestrix-sim: link must be wire, usb-cdc or vcp\n");
            return 2;
        }
        if (!sim::IntParam(params, "latency-ms", sim::PtyLink::kDefaultLatencyMs, options.latencyMs,
                           &error) ||
            !sim::IntParam(params, "packets", 1, options.packetsPerFrame, &error)) {
            std::fprintf(stderr, "kestrix-sim: %s\n", error.c_str());
            return 2;
        }
        links.push_back(std::make_unique<sim::PtyLink>(device, options));
        // A link that cannot start is a runtime failure (1), not a usage error (2), and ends the
        // program before later specs are tried.
        if (!links.back()->Start(&error)) {
            std::fprintf(stderr, "kestrix-sim: %s\n", error.c_str());
            return 1;
        }
        if (params.count("report")) {
            std::ifstream reportFile(params["report"], std::ios::binary);
            std::string report((std::istreambuf_iterator<char>(reportFile)),
                               std::istreambuf_iterator<char>());
            int afterMs = 0, everyMs = 0;
            // An unreadable report file is reported ahead of the timing parameters, which is why
            // the message is chosen by the stream's state.
            if (!reportFile || !sim::IntParam(params, "report-after", 1000, afterMs, &error) ||
                !sim::IntParam(params, "report-every", 5000, everyMs, &error)) {
                std::fprintf(stderr, "kestrix-sim: '%s': %s\n", spec.c_str(),
                             reportFile ? error.c_str() : "cannot read the report file");
                return 2;
            }
            printers.push_back(
                std::make_unique<sim::ReportPrinter>(*links.back(), report, afterMs, everyMs));
        }
        std::printf("plugged in %s (%s) %s -> %s\n", links.back()->ComName().c_str(),
                    options.group == platform::PortMap::Group::Cdc ? "cdc" : "vcp", spec.c_str(),
                    links.back()->DevNode().c_str());
    }
    if (!passthru.empty()) {
        // The pass-through presence is marked in the port-map folder and cleared again after the
        // wait; marking failure exits with 1.
        if (!platform::PassThruPresence::Mark(folder, true, &error)) {
            std::fprintf(stderr, "kestrix-sim: %s\n", error.c_str());
            return 1;
        }
        char self[4096] = {};
        // readlink does not add a terminating NUL; the zeroed buffer and the size less one keep
        // the text bounded. If it fails, `dir` ends up empty, since rfind gives npos and npos + 1
        // is 0.
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
        dir = dir.substr(0, dir.rfind('/') + 1);
        // An installed kestrix-sim finds the library in the program's private library folder.
        std::string library = dir + "passthru/libkestrix-passthru-sim.so";
        // A library next to the executable is preferred; otherwise the one in the program's
        // library folder for that directory is named, without checking that it exists.
        if (access(library.c_str(), R_OK) != 0)
            library = LibraryFolderFor(dir) + "libkestrix-passthru-sim.so";
        std::printf(
            "plugged in the pass-through interface (44543630) with an OBD handheld '%s'; in the\n"
            "program's environment:\n  export KESTRIX_PASSTHRU_LIB=%s\n"
            "  export KESTRIX_PASSTHRU_SIM_DEVICE='newgen:%s'\n",
            passthru.c_str(), library.c_str(), passthru.c_str());
    }
    // Flushed so that a script reading stdout through a pipe sees the plug-in lines and exports
    // before the wait.
    std::fflush(stdout);

    // SIGALRM is in the blocked set, so the alarm ends the sigwait just as Ctrl-C does. Without
    // --for, `seconds` is -1 and no alarm is set; --for 0 also sets none, since alarm(0) cancels.
    if (seconds >= 0) alarm(static_cast<unsigned>(seconds));
    int sig = 0;
    sigwait(&signals, &sig);
    // A printer still sending ends once its link has stopped.
    for (auto& link : links) link->Stop();
    // Printers are destroyed only after every link has stopped.
    printers.clear();
    // The presence mark is cleared without checking the result; the exit status does not depend on
    // it.
    if (!passthru.empty()) platform::PassThruPresence::Mark(folder, false, &error);
    std::printf("unplugged %zu simulated handheld(s)\n", links.size());
    // What each link carried and each flash holds, so that a script can time an upgrade
    // against the wire and check its image end to end.
    for (const auto& link : links) {
        std::printf(
            "%s: the link carried %llu bytes from the host and %llu to it, %.3f s from "
            "the host's first byte to its last reply\n",
            link->ComName().c_str(), static_cast<unsigned long long>(link->BytesFromHost()),
            static_cast<unsigned long long>(link->BytesToHost()), link->BusySeconds());
        const std::vector<uint8_t> flash = link->device().Flash();
        // Devices with no flash contents get only the traffic line.
        if (flash.empty()) continue;
        std::printf("%s: the flash holds %zu bytes, SHA-256 %s\n", link->ComName().c_str(),
                    flash.size(), Sha256::HexOf(flash).c_str());
    }
    // A replay the host departed from ends the run as a failure: the point of running it.
    bool departed = false;
    for (const auto& replay : replays) {
        // One departed replay is enough to fail the run; each summary goes to stderr when that
        // replay departed, and to stdout when it did not.
        departed = departed || replay->Departed().has_value();
        std::fprintf(replay->Departed() ? stderr : stdout, "replay %s\n",
                     platform::EscapeControlBytes(replay->Summary()).c_str());
    }
    // Status 1 only when a replay departed.
    return departed ? 1 : 0;
}
