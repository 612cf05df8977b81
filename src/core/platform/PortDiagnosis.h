#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrix::platform {

// Why a serial port that exists could not be opened, in a sentence the technician can act on.
// A failed open says only "Permission denied" or "Resource busy"; what the user needs is the
// group to join, or which program holds the port and how to make it let go.

enum class PortProblem {
    None,
    Permission,  // the node exists but this user may not open it
    Busy,        // another program holds the port (exclusive mode or an advisory lock)
    BusyOurs,    // this process holds it already (a scan met a port one of our runs uses)
    Gone,        // the node vanished between listing and opening
    Other,
};

struct PortHolder {
    int pid = 0;
    std::string name;  // the process's command name as /proc shows it
};

struct PortDiagnosis {
    PortProblem problem = PortProblem::None;
    std::string node;
    int code = 0;                      // errno of the failed call
    std::optional<PortHolder> holder;  // who holds a busy port, when /proc tells
    std::string sentence;              // "permission denied: add yourself to ..."

    // Whether the user has something to do (our own use of a port is not their problem).
    bool NeedsUser() const {
        return problem != PortProblem::None && problem != PortProblem::BusyOurs;
    }
};

// Where the diagnosis looks; tests point it at folders of their own.
struct DiagnosisRoots {
    std::string proc = "/proc";
    std::vector<std::string> lockDirs = {"/run/lock", "/var/lock"};  // UUCP "LCK..name" files
};

// Turns a failed open (`code` from open(), or from flock() when `atLock`) of `node` into a
// diagnosis. Looks at the node's owner and mode, the caller's groups, /proc/locks, the
// processes' open descriptors it may read and UUCP lock files.
PortDiagnosis DiagnosePortOpen(const std::string& node, int code, bool atLock,
                               const DiagnosisRoots& roots = {});

// The processes other than this one that hold `node` open or locked, best known first.
std::vector<PortHolder> FindPortHolders(const std::string& node, const DiagnosisRoots& roots = {});

// The lock files of `node` that name a live process of a user other than their owner's, which
// is never believed ("a lock file of user 1001 names pid 1"): anyone may write the lock folder.
// Windows has no lock files.
std::vector<std::string> DisbelievedLockFiles(const std::string& node,
                                              const DiagnosisRoots& roots = {});

// Whether this user may open the port `node`, told without opening it; false with `code` (an
// errno value) saying why. Linux: the node's mode, owner and the user's groups. Windows keeps
// a port's rights to itself: a port it lists is there for whoever gets it first, so only one
// that is not there is refused.
bool MayOpenPort(const std::string& node, int* code);

// Whether another program holds the port `node` now. Linux: a holder is found (FindPortHolders).
// Windows: the driver refuses an opener without access rights, which it does only while the
// port is held (asked without reading or writing the port).
bool IsPortHeldElsewhere(const std::string& node, const DiagnosisRoots& roots = {});

// Whether a process with this command name runs (e.g. "ModemManager").
std::optional<PortHolder> FindProcess(const std::string& name,
                                      const std::string& procRoot = "/proc");

// Whether this process may use what belongs to the group `name` (the serial ports' dialout).
enum class Membership {
    Active,         // a group of this process
    NeedsNewLogin,  // the group database lists the user, but this login started before that
    None,
    NoSuchGroup,
};
Membership GroupMembership(const std::string& name);

// The process-wide record of ports that would not open, so that a front end can tell the user
// even though the open happened deep in a scan that only reports "no answer". The serial layer
// records each failure and clears it when the port opens.
class PortProblemLog {
  public:
    using Listener = std::function<void(const PortDiagnosis&)>;

    // Keeps `d` for its node; listeners hear of it when the node had no problem of this kind
    // before (a port that keeps failing in every scan is told once). Listeners run on the
    // caller's thread under the log's lock: they must only hand the diagnosis on.
    static void Record(const PortDiagnosis& d);
    static void Clear(const std::string& node);
    static std::optional<PortDiagnosis> For(const std::string& node);
    static std::vector<PortDiagnosis> All();

    // Returns an id for Unsubscribe; after Unsubscribe returns the listener never runs again.
    static int Subscribe(Listener listener);
    static void Unsubscribe(int id);

    // A subscription for the lifetime of its owner.
    class Subscription {
      public:
        explicit Subscription(Listener listener) : id_(Subscribe(std::move(listener))) {}
        ~Subscription() { Unsubscribe(id_); }
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;

      private:
        int id_;
    };
};

// "COM3 (/dev/ttyACM0): permission denied: ..." with the port's name from the current port map
// (reads the map: call it off the user-interface thread, a listener's thread is fine).
std::string DescribePortProblem(const PortDiagnosis& d);

}  // namespace kestrix::platform
