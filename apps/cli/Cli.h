// What every kestrix-cli command shares: the options, the exit statuses, the session (trace log
// and catalogue), Ctrl-C, and the product a command works on.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/packages/ConfigHelper.h"
#include "core/platform/Event.h"
#include "core/platform/InterruptWatch.h"
#include "core/platform/OwnFolder.h"
#include "core/platform/PortDiagnosis.h"
#include "core/platform/PortMap.h"
#include "core/shell/TraceLog.h"
#include "core/workflows/AttemptLog.h"
#include "core/workflows/PortWatch.h"

namespace CLI {
class App;
}
namespace kestrix::history {
class HistoryRecorder;
}
namespace kestrix::capture {
class CaptureWriter;
}

namespace kestrix::cli {

// A place in one of the user's folders as a help text names it ("$XDG_DATA_HOME/kestrix",
// "%LOCALAPPDATA%\\kestrix").
inline std::string InUserFolder(const platform::UserFolderNames& base,
                                std::initializer_list<const char*> parts) {
    const char separator = static_cast<char>(std::filesystem::path::preferred_separator);
    std::string text = base.shown;
    for (const char* part : parts) text += separator + std::string(part);
    return text;
}

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCancelled = 130;

struct Options {
    std::string portMap = platform::PortMap::DefaultFolder();
    std::string sysfs = platform::PortMap::DefaultSysfsRoot();
    std::string catalogue;  // empty: device.xml beside the program
    std::string logDir;     // empty: the working folder
    bool json = false;
    std::string capture;         // --capture: the file every exchange is written to; empty: none
    bool captureImages = false;  // --capture-images: image blocks kept whole in it
    std::string command;         // the command's name, for the capture's header
    std::string captureAction;   // capture: "show" or "summary"
    bool watch = false;
    std::string port;     // COM<n> or a tty path; empty: any
    std::string product;  // DevType number or DevName; empty: the connected handheld's
    bool aut = false;
    std::string file;
    std::string sha256;  // upgrade: the file's SHA-256 as given (--sha256); empty: none
    int count = 0;       // batch: end after this many verdicts (0: until Ctrl-C)
    int rounds = 0;      // multiport: "Try Again" rounds after the first run
    struct {
        std::string since, until, outcome;  // history's filters as given
        int64_t limit = 50;
        bool csv = false;
    } history;
};

// --sha256 of the commands that flash one file.
inline constexpr const char* kSha256Help =
    "the file's SHA-256 as its maker gives it: any other file is refused "
    "(default: FILE.sha256 or the folder's SHA256SUMS when there is one)";

// A command: its name, one line for the command list, a longer text for its own --help, how it
// adds its options to its sub-command, and what it runs once the command line is read.
struct Command {
    const char* name;
    const char* summary;
    std::string details;
    void (*define)(CLI::App& sub, Options& o);
    int (*run)(const Options& o);
};

// Ctrl-C and the request to end are taken by one thread of the interrupt watch, so they must
// be held back before any other thread starts: a command's first step.
struct HeldStopSignals {};
HeldStopSignals BlockStopSignals();

// Ready, and stopped(), once Ctrl-C or the request to end has arrived.
class StopSignal {
  public:
    explicit StopSignal(HeldStopSignals) {}
    bool stopped() const { return watch_.Interrupted(); }
    platform::Waitable WaitHandle() const { return watch_.WaitHandle(); }

  private:
    platform::InterruptWatch watch_;
};

struct Context {
    std::unique_ptr<CTraceLog> trace;
    std::unique_ptr<CConfigHelper> catalogue;
    std::unique_ptr<platform::PortProblemLog::Subscription> portProblems;
    // Made by HistoryFor; writes what is queued before the command returns.
    std::shared_ptr<history::HistoryRecorder> history;
    // With --capture: hears every exchange from Prepare until the command returns.
    struct CaptureRun {
        std::shared_ptr<capture::CaptureWriter> writer;
        std::string file;  // the update file the header describes
        ~CaptureRun();
    } capture;
};

// The product of the run, once known, completes the capture's header (with --capture).
void CaptureProduct(Context& ctx, const DevTypeInfo& product);

// Points the port map at the options' folders, opens the trace log and reads the catalogue;
// false (with the reason printed) when the catalogue cannot be read.
bool Prepare(const Options& o, Context& ctx);

class QuietScans : public PortWatchObserver {
  public:
    void OnScanEnded() override { scanned.Set(); }
    platform::Event scanned{false};
};

// --port: narrows the ports this process sees to the one named (COM<n> or a tty path) and
// gives its name; false (said why) when there is no such port.
bool SelectPort(const Options& o, std::string* name);

// The pass-through library's load failure is told (once) only from here on: when an interface
// is present or a pass-through product is asked for, not for every port that stays silent.
void WantPassThruNotice();

// Why `path` is no update file for `product`, in a few words ("no such file", "made for RK120,
// not RK110", ...); empty when the file itself looks right.
std::string FileCause(const std::string& path, const DevTypeInfo& product, CConfigHelper& catalogue,
                      const std::string& expectedSha256 = {});

// Why `path` can be no update file at all (missing, a folder, unreadable, empty), before any
// product is known; empty when it may be one.
std::string FileAccessCause(const std::string& path);

// The verdict on a file the run refused, with its cause: a result event with --json.
void WrongFile(const std::string& path, const std::string& cause);

// Where this command's upgrade attempts are recorded (the upgrade history, unless it is turned
// off): a trouble with it is said once on stderr and never stops the upgrade.
std::shared_ptr<AttemptLog> HistoryFor(const std::string& runKind, Context& ctx);

// What a command that flashes `path` checks before it touches a port: --sha256 (`sha256` as
// given, may be empty) is a digest, the file can be read, and with --product it is that
// product's file (its published checksum included). kExitOk, else the exit status once said why.
// A file of the product that is refused is recorded as a failed attempt of `runKind`.
int CheckFileFirst(const Options& o, Context& ctx, const std::string& path,
                   const std::string& sha256, const char* runKind);

// A port as the user knows it: its COM name, or the path given with --port for a tty that no
// source lists.
std::string ShownPort(const std::string& name);

// The ports' names as shown, "COM3, COM4".
std::string JoinPorts(const std::vector<std::string>& names);

// Those of `names` with no problem told yet: a port that would not open was named as it
// happened, with what to do, and a later line calling it silent would contradict that.
std::vector<std::string> PortsNotTold(const std::vector<std::string>& names);

// Whether FILE has the extension of its button (.bin, or .AUT with --aut); says why not.
bool HasImageExtension(const Options& o);

// The catalogue's product of --product (a DevType number or a DevName); said why not.
bool ResolveProduct(const Options& o, Context& ctx, DevTypeInfo& product);

// Identifies what is plugged in and keeps watching; waits (until Ctrl-C) for a first handheld
// when `wait` is set. The product is the first handheld's, as in the generic panel.
bool WatchedProduct(const Options& o, Context& ctx, PortWatch& watch, QuietScans& scans,
                    StopSignal& stop, bool wait, DevTypeInfo& product);

// Waits until `done` is set or Ctrl-C; false on Ctrl-C.
bool WaitOrStop(platform::Event& done, StopSignal& stop);

}  // namespace kestrix::cli
