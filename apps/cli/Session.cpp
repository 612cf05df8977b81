/*
 * Sets up the session that every command shares and provides the checks commands make before and
 * while they use a port. Prepare ensures the port-map folder, opens the trace log, subscribes to
 * port problems, loads the catalogue, starts any capture and installs the pass-through
 * load-failure handler, in that order. SelectPort narrows the ports before threads start,
 * CheckFileFirst judges the update file before any port is touched, and WatchedProduct identifies
 * the handheld and completes the capture header through CaptureProduct. The port given by path and
 * the pass-through notice flags are held in file-level globals, and CaptureRun's destructor
 * finishes the capture when the Context goes.
 */
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "Cli.h"
#include "Output.h"
#include "core/capture/CaptureWriter.h"
#include "core/device/PassThru.h"
#include "core/history/HistoryLog.h"
#include "core/packages/PublishedChecksum.h"
#include "core/packages/UpdateFile.h"
#include "core/platform/FileSystem.h"
#include "core/platform/PassThruPresence.h"
#include "core/platform/SerialTty.h"

namespace kestrix::cli {

HeldStopSignals BlockStopSignals() {
    // The returned token is what StopSignal's constructor takes, so a stop signal can only be made
    // after the interrupts are held.
    platform::InterruptWatch::HoldInterrupts();
    return {};
}

namespace {

// Set by WantPassThruNotice; the load-failure handler stays silent until then.
std::atomic<bool> g_passThruWanted{false};
// Exchanged to true by the first report, so the load failure is told at most once even across
// threads.
std::atomic<bool> g_passThruTold{false};

// A tty given by its path that no source lists: the engine knows it under a free COM name, the
// user under the path. Set by SelectPort before any thread starts, only read afterwards.
std::string g_pathPortName;
std::string g_pathPort;

// The short names used for the "problem" field of the JSON port-problem event.
const char* ProblemName(platform::PortProblem p) {
    switch (p) {
        case platform::PortProblem::Permission:
            return "permission";
        case platform::PortProblem::Busy:
            return "busy";
        case platform::PortProblem::Gone:
            return "gone";
        default:
            return "other";
    }
}

// A port that would not open is told once, as it happens: the scans that met it only see a
// handheld that did not answer.
void TellPortProblems(const Options& o, Context& ctx) {
    const bool json = o.json;
    // The subscription is kept in ctx, so problems are reported for as long as the Context holds
    // it. json is captured by value.
    ctx.portProblems = std::make_unique<platform::PortProblemLog::Subscription>(
        [json](const platform::PortDiagnosis& d) {
            // A port chosen by path is named by that path, followed by the diagnosis sentence; any
            // other port is described by DescribePortProblem.
            const std::string text = !g_pathPort.empty() && d.node == g_pathPort
                                         ? d.node + ": " + d.sentence
                                         : platform::DescribePortProblem(d);
            if (json)
                Emit(Json{{"event", "port-problem"},
                          {"node", d.node},
                          {"problem", ProblemName(d.problem)},
                          {"text", text}});
            else
                Error(text);
        });
}

}  // namespace

Context::CaptureRun::~CaptureRun() {
    if (!writer) return;
    // The sink is cleared first, so the writer receives nothing more while it is finished.
    capture::InstallSink(nullptr);
    if (!writer->Finish())
        Error("the capture " + writer->Path() + " could not be written whole");
    else if (!writer->Made())
        Error("no capture was written to " + writer->Path(), "the run touched no port");
}

namespace {

// With --capture, every exchange of this run from here on goes to the file; false (said why)
// when the file cannot be made.
bool StartCapture(const Options& o, Context& ctx) {
    // --capture-images has no meaning without a capture file, so the run is refused.
    if (o.capture.empty() && o.captureImages) {
        Error("--capture-images keeps the images in a capture: give one with --capture FILE");
        return false;
    }
    if (o.capture.empty()) return true;
    std::string error;
    // A run refused before it touches a port leaves no file to stand in the way of the next.
    auto writer = capture::CaptureWriter::Create(
        o.capture,
        capture::CaptureWriter::Options{.keepImages = o.captureImages, .onlyWithRecords = true},
        &error);
    if (!writer) {
        Error("cannot capture: " + error);
        return false;
    }
    capture::Header header;
    header.kestrixVersion = KESTRIX_VERSION;
    // Reads ctx.catalogue, so StartCapture must come after the catalogue has loaded in Prepare.
    header.catalogueVersion = ctx.catalogue->GetCatalogVersion();
    header.command = o.command;
    header.product = o.product;
    // Hashed once the product says how large a file may be (CaptureProduct), never before.
    if (!o.file.empty()) capture::DescribeFile(o.file, header, 0);
    writer->SetHeader(header);
    ctx.capture.writer = writer;
    ctx.capture.file = o.file;
    capture::InstallSink(writer);
    // A command with no update file has no product to wait for before its header.
    if (o.file.empty()) writer->Begin();
    return true;
}

}  // namespace

void CaptureProduct(Context& ctx, const DevTypeInfo& product) {
    if (!ctx.capture.writer) return;
    // Starts from the header StartCapture set and adds the product.
    capture::Header header = ctx.capture.writer->CurrentHeader();
    header.product = product.DevName;
    // A file larger than the product takes is refused unread: its name and size tell enough.
    if (!ctx.capture.file.empty() && header.fileSha256.empty())
        capture::DescribeFile(ctx.capture.file, header, MaxFileBytes(product));
    ctx.capture.writer->SetHeader(header);
    ctx.capture.writer->Begin();
}

bool Prepare(const Options& o, Context& ctx) {
    // A port-map folder another user could write would hand her the images: no command runs
    // with one.
    if (std::string error;
        !o.portMap.empty() && !platform::PortMap::EnsureFolder(o.portMap, &error)) {
        Error(error);
        return false;
    }
    // The port map points at the options' folders before any scan or subscription uses it.
    platform::PortMap::SetCurrent(o.sysfs, o.portMap);
    ctx.trace = std::make_unique<CTraceLog>(CTraceLog::Clock{}, o.logDir);
    // A log folder refused (another user's, a link, one others may write in) is said, not
    // passed over: the run goes on without its trace.
    if (const std::string why = ctx.trace->FolderProblem(); !why.empty())
        Error(why, "give --log-dir a folder of your own, closed to other users");
    // Subscribed before the capture and before any scan, so the first port that will not open is
    // already reported.
    TellPortProblems(o, ctx);
    ctx.catalogue = std::make_unique<CConfigHelper>(ctx.trace.get());
    // With no --catalogue, the catalogue helper supplies its own default path.
    std::string path = o.catalogue.empty() ? ctx.catalogue->GetConfigPath() : o.catalogue;
    if (!ctx.catalogue->LoadConfig(path)) {
        Error("the device catalogue " + path +
              " could not be read. Check that the file exists "
              "and is valid, or give another with --catalogue.");
        return false;
    }
    if (!StartCapture(o, ctx)) return false;
    // A pass-through interface seen in the environment makes its load failure worth telling from
    // the start.
    if (platform::PassThruPresence::FromEnvironment().IsPresent()) WantPassThruNotice();
    CPassThru::SetLoadFailureHandler([](const std::string& text, const std::string& caption) {
        // Nothing is said until the notice is wanted, and after that at most once.
        if (!g_passThruWanted || g_passThruTold.exchange(true)) return;
        Error(caption + ": " + text, "tried " + CPassThru::LibraryPath() + "; set " +
                                         CPassThru::kLibraryEnv +
                                         " to the path of the pass-through interface's library");
    });
    return true;
}

bool HasImageExtension(const Options& o) {
    if (PathHasExtensionText(o.file,
                             o.aut ? update_file::kAutExtension : update_file::kBinExtension))
        return true;
    Error("File format incorrect!", o.file + " is not a " + (o.aut ? ".AUT" : ".bin") + " image");
    return false;
}

bool ResolveProduct(const Options& o, Context& ctx, DevTypeInfo& product) {
    char* end = nullptr;
    // A string made only of digits is a DevType number, and anything else is a DevName. "12" looks
    // up DevType 12, while "12a" and "RK120" are looked up by name.
    long number = std::strtol(o.product.c_str(), &end, 10);
    product = (*end == '\0') ? ctx.catalogue->GetDevTypeInfo(static_cast<int32_t>(number))
                             : ctx.catalogue->GetDevTypeInfo(o.product);
    if (product.DevName.empty()) {
        Error("no product " + o.product + " in the catalogue.");
        return false;
    }
    return true;
}

bool WatchedProduct(const Options& o, Context& ctx, PortWatch& watch, QuietScans& scans,
                    StopSignal& stop, bool wait, DevTypeInfo& product) {
    // One scan before Start, so a handheld that is already plugged in is known without waiting.
    watch.Scan();
    watch.Start();
    if (!watch.Get().HasProduct() && wait) {
        if (!o.json) Emit("Waiting for a handheld; Ctrl-C ends.");
        while (!watch.Get().HasProduct()) {
            // Index 0 is the stop handle, so Ctrl-C ends the wait with false.
            if (platform::WaitAny({stop.WaitHandle(), scans.scanned.WaitHandle()}, -1) == 0)
                return false;
            // The scan signal is taken without blocking, and then the loop checks for a product
            // again.
            scans.scanned.Wait(0);
        }
    }
    product = watch.Get().product;
    if (product.DevName.empty()) {
        // A port that would not open was told as it happened, with what to do; this would only
        // contradict it.
        std::vector<std::string> ports;
        for (const auto& [name, unused] : PortWatch::ListUsbPorts()) ports.push_back(name);
        // "insert the device" is said only when there is no port at all, or when some port has had
        // no problem reported for it.
        if (ports.empty() || !PortsNotTold(ports).empty()) Error("Please insert the device.");
        return false;
    }
    if (!o.product.empty()) {
        DevTypeInfo wanted;
        if (!ResolveProduct(o, ctx, wanted)) return false;
        // --product must name the very product plugged in; the catalogue's name is compared with
        // the one the watch found.
        if (wanted.DevName != product.DevName) {
            Error("the handheld plugged in is a " + product.ShowName + " (" + product.DevName +
                  "), not a " + wanted.DevName + ".");
            return false;
        }
    }
    // The capture header is completed only once the product has passed every check.
    CaptureProduct(ctx, product);
    return true;
}

void WantPassThruNotice() {
    g_passThruWanted = true;
}

std::string ShownPort(const std::string& name) {
    // Only the tty given by path maps back to that path; every other name is shown as it is.
    return !g_pathPortName.empty() && name == g_pathPortName ? g_pathPort : name;
}

std::string JoinPorts(const std::vector<std::string>& names) {
    std::string out;
    // For example, {"COM3","COM4"} gives "COM3, COM4".
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + ShownPort(n);
    return out;
}

std::vector<std::string> PortsNotTold(const std::vector<std::string>& names) {
    const auto entries = platform::PortMap::Current().List();
    std::vector<std::string> out;
    for (const auto& name : names) {
        bool told = false;
        for (const auto& e : entries)
            if (e.comName == name) told = platform::PortProblemLog::For(e.devNode).has_value();
        if (!told) out.push_back(name);
    }
    return out;
}

bool SelectPort(const Options& o, std::string* name) {
    if (o.port.empty()) return true;
    namespace fs = std::filesystem;
    const auto entries = platform::PortMap::Current().List();
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.comName);
    const std::string plugged = names.empty() ? "no USB serial port is plugged in"
                                              : "the ports plugged in are " + JoinPorts(names);
    platform::PortMap::Filter filter;
    // A value with no slash is taken as a COM name.
    if (o.port.find('/') == std::string::npos) {
        std::string wanted = o.port;
        // Case does not matter: "com3" becomes "COM3".
        std::transform(wanted.begin(), wanted.end(), wanted.begin(),
                       [](unsigned char c) { return std::toupper(c); });
        // The name must come back unchanged from its own number. "COM03" reads as 3, and "COM3"
        // differs from "COM03", so it is refused, as are "COM" and "COMx".
        if (wanted.rfind("COM", 0) != 0 || platform::PortNumberFromName(wanted) < 0 ||
            wanted != "COM" + std::to_string(platform::PortNumberFromName(wanted))) {
            Error("--port takes COM<n> or the path of a tty, not " + o.port);
            return false;
        }
        if (std::find(names.begin(), names.end(), wanted) == names.end()) {
            Error("no port " + wanted, plugged);
            return false;
        }
        filter.comNames = {wanted};
        *name = wanted;
    } else {
        std::error_code ec;
        const platform::PathStatus st = platform::StatusOf(o.port);
        // ENOENT gets its own words; any other errno is given by strerror.
        if (st.kind == platform::PathStatus::Kind::Missing) {
            Error("no port " + o.port,
                  st.error == ENOENT ? "no such file" : std::strerror(st.error));
            return false;
        }
        if (st.kind != platform::PathStatus::Kind::CharacterDevice) {
            Error("no port " + o.port, "not a tty device");
            return false;
        }
        if (const std::string why = platform::SerialTty::Refusal(o.port); !why.empty()) {
            Error("no port " + o.port, why);
            return false;
        }
        // Canonical paths let a symlink match the device node the port map lists.
        const fs::path node = fs::weakly_canonical(o.port, ec);
        *name = {};
        for (const auto& e : entries)
            if (fs::weakly_canonical(e.devNode, ec) == node) *name = e.comName;
        // A tty no source lists goes to the engine under the first CDC number nobody uses; the
        // user still sees it as the path given.
        if (name->empty()) {
            // The first free number is taken: with COM1 and COM2 listed, the tty becomes COM3. The
            // loop ends because the list is finite.
            for (int n = 1; name->empty(); ++n)
                if (std::find(names.begin(), names.end(), "COM" + std::to_string(n)) == names.end())
                    *name = "COM" + std::to_string(n);
            // Written here, before any thread starts; later they are only read.
            g_pathPortName = *name;
            g_pathPort = o.port;
        }
        // The filter holds both the path and the COM name given to it.
        filter.node = o.port;
        filter.nodeName = *name;
    }
    platform::PortMap::SetCurrentFilter(filter);
    return true;
}

std::shared_ptr<AttemptLog> HistoryFor(const std::string& runKind, Context& ctx) {
    // The recorder is made once per Context and shared by every log made afterwards. Its errors go
    // to Error.
    if (!ctx.history) {
        ctx.history = history::HistoryRecorder::FromSettings(
            [](const std::string& message) { Error("the upgrade history: " + message); });
    }
    // With the history turned off this returns null, and callers record nothing.
    if (!ctx.history->Enabled()) return nullptr;
    return std::make_shared<history::HistoryLog>(
        ctx.history, history::HistoryLog::Context{"cli", runKind, KESTRIX_VERSION,
                                                  ctx.catalogue->GetCatalogVersion()});
}

void WrongFile(const std::string& path, const std::string& cause) {
    if (!JsonOutput()) {
        Error(path + " Wrong file!", cause);
        return;
    }
    // The same shape as a run's result event, with ok false and the status the windows show.
    Json result{{"event", "result"}, {"ok", false}, {"status", "Wrong file!"}};
    if (!cause.empty()) result["cause"] = cause;
    result["file"] = path;
    Emit(result);
}

namespace {

// A file refused before any port is an attempt too: recorded with the text the windows show.
void RecordRefusedFile(Context& ctx, const char* runKind, const DevTypeInfo& product,
                       const std::string& path) {
    const std::shared_ptr<AttemptLog> log = HistoryFor(runKind, ctx);
    // Nothing is recorded when the history is off.
    if (!log) return;
    AttemptFacts facts;
    facts.product = product.DevName;
    facts.devType = product.DevType;
    facts.filePath = path;
    facts.fileSize = platform::StatusOf(path).size;
    if (auto attempt = log->Begin(facts)) {
        // The attempt ends as a failure at the File stage, under the "Wrong file!" text.
        attempt->End({RunResult::FailedAt(RunStage::File, transfer_code::kFailed),
                      "Wrong file!",
                      0,
                      {},
                      {}});
    }
}

}  // namespace

int CheckFileFirst(const Options& o, Context& ctx, const std::string& path,
                   const std::string& sha256, const char* runKind) {
    const std::string expected = NormalizedSha256(sha256);
    // A --sha256 that is given but is no digest is a usage error, exit status 2.
    if (!sha256.empty() && expected.empty()) {
        Error("--sha256 takes the file's SHA-256, 64 hexadecimal digits, not " + sha256);
        return kExitUsage;
    }
    std::string cause = FileAccessCause(path);
    // Without --product only the access checks run. The file's fit to a product is judged once the
    // product is known.
    if (cause.empty() && !o.product.empty()) {
        DevTypeInfo product;
        if (!ResolveProduct(o, ctx, product)) return kExitFailed;
        cause = FileCause(path, product, *ctx.catalogue, expected);
        // Recorded only here, where the product of the refused file is known.
        if (!cause.empty()) RecordRefusedFile(ctx, runKind, product, path);
    }
    if (cause.empty()) return kExitOk;
    WrongFile(path, cause);
    return kExitFailed;
}

std::string FileAccessCause(const std::string& path) {
    const platform::PathStatus st = platform::StatusOf(path);
    // A missing path reports its errno: "no such file" for ENOENT, strerror otherwise.
    if (st.kind == platform::PathStatus::Kind::Missing)
        return st.error == ENOENT ? "no such file" : std::strerror(st.error);
    if (st.kind == platform::PathStatus::Kind::Folder) return "is a folder";
    if (st.kind != platform::PathStatus::Kind::Regular) return "not a regular file";
    // The file is opened only to prove it can be read; the handle is dropped at once.
    if (platform::PlatformError error; !platform::ReadOnlyFile::Open(path, &error))
        return error.code == EACCES ? "permission denied" : std::strerror(error.code);
    // Checked after the open, so a file that is both unreadable and empty is reported as
    // unreadable.
    if (st.size == 0) return "the file is empty";
    return {};
}

namespace {

// The words for a refusal the wrapper's look did not explain: the loader's own verdict.
std::string LoadCause(const std::string& path, const DevTypeInfo& product,
                      const std::string& expectedSha256) {
    UpdateLoadRequest request;
    request.product = product;
    request.expectedSha256 = expectedSha256;
    UpdateLoadRules rules;
    rules.programmerVariantRule = true;
    rules.checkOnly = true;
    const UpdateLoadResult r = LoadUpdateFile(path, request, rules);
    // Errors not handled here, and no error at all, give an empty cause, so the file is accepted.
    switch (r.error) {
        case UpdateLoadError::TooLarge:
            // For example, "larger than the RK120's loader can take (N bytes at most)", with N
            // from MaxFileBytes.
            return "larger than the " + product.DevName + "'s loader can take (" +
                   std::to_string(MaxFileBytes(product)) + " bytes at most)";
        case UpdateLoadError::EmptyFile:
            return "the file is empty";
        case UpdateLoadError::ChecksumMismatch:
            return r.checksumCause;
        case UpdateLoadError::ReadFailed:
            return "could not be read";
        case UpdateLoadError::ShortImage:
            return "not an update file: nothing after its header";
        default:
            return {};
    }
}

}  // namespace

std::string FileCause(const std::string& path, const DevTypeInfo& product, CConfigHelper& catalogue,
                      const std::string& expectedSha256) {
    // The access checks are repeated, so FileCause also holds when it is called on its own.
    if (std::string cause = FileAccessCause(path); !cause.empty()) return cause;
    platform::PlatformError error;
    const auto file = platform::ReadOnlyFile::Open(path, &error);
    if (!file) return error.code == EACCES ? "permission denied" : std::strerror(error.code);
    // Only the wrapper is read: the file may be huge.
    const size_t size = static_cast<size_t>(file->Size());
    // A file shorter than the header or trailer gets a shorter buffer, which the size checks below
    // catch.
    std::vector<uint8_t> head(std::min(size, update_file::kModelHeaderSize));
    std::vector<uint8_t> tail(std::min(size, update_file::kTrailerSize));
    // The tail is read from the file's end; in a small file the head and tail overlap.
    const bool read = file->ReadAt(0, head.data(), head.size()) &&
                      file->ReadAt(size - tail.size(), tail.data(), tail.size());
    if (!read) return "could not be read";
    // At most the first 8 bytes, two hex digits each, separated by spaces.
    auto hex = [](const std::vector<uint8_t>& bytes) {
        std::string out;
        char b[4];
        for (size_t i = 0; i < bytes.size() && i < 8; ++i) {
            std::snprintf(b, sizeof b, "%s%02x", i ? " " : "", bytes[i]);
            out += b;
        }
        return out;
    };
    // True only for a non-empty string of printable ASCII (0x20 to 0x7e).
    auto printable = [](const std::string& s) {
        return !s.empty() && std::all_of(s.begin(), s.end(),
                                         [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
    };
    if (UsesModelHeader(product)) {
        if (head.size() < update_file::kModelHeaderSize)
            return "not an update file: shorter than its 5-byte header";
        std::string name = ModelHeaderName(
            std::span<const uint8_t, update_file::kModelHeaderSize>(head.data(), 5));
        // A matching name passes the file to the loader, which judges the rest of it.
        if (name == product.DevName) return LoadCause(path, product, expectedSha256);
        // A printable name that the catalogue knows belongs to another product. Anything else is
        // shown as raw bytes.
        if (printable(name) && !catalogue.GetDevTypeInfo(name).DevName.empty())
            return "made for " + name + ", not " + product.DevName;
        return "not an update file: header " + hex(head);
    }
    if (UsesDeviceList(product)) {
        if (tail.size() < update_file::kTrailerSize)
            return "not an update file: shorter than its 64-byte trailer";
        auto list = DeviceListText(tail);
        if (list) {
            std::string rest = *list;
            for (size_t cut; !rest.empty();
                 rest = cut == std::string::npos ? "" : rest.substr(cut + 1)) {
                cut = rest.find(update_file::kDeviceListSeparator);
                // The first entry that accepts the product sends the file to the loader.
                if (DeviceListEntryAccepts(rest.substr(0, cut), product.DevName, true))
                    return LoadCause(path, product, expectedSha256);
            }
        }
        // No entry accepted the product. A printable list is quoted whole; otherwise the trailer's
        // first 8 bytes are shown.
        if (list && printable(*list)) return "made for " + *list + ", not " + product.DevName;
        return "not an update file: trailer " +
               hex(std::vector<uint8_t>(tail.begin(), tail.begin() + 8));
    }
    // A product with neither a model header nor a device list is judged by the loader alone.
    return LoadCause(path, product, expectedSha256);
}

bool WaitOrStop(platform::Event& done, StopSignal& stop) {
    // The wait has no timeout. The result comes from done itself, not from which handle woke the
    // wait, so done wins when both are set.
    platform::WaitAny({done.WaitHandle(), stop.WaitHandle()}, -1);
    return done.IsSet();
}

}  // namespace kestrix::cli
