#pragma once

#include <string>
#include <vector>

namespace kestrix::doctor {

// What stands between this PC and a working upgrade, checked the way a technician would ask:
// may I open serial ports, is the udev rule there, does ModemManager leave the handhelds alone,
// is the port-map folder sound, is the catalogue readable, is the pass-through library there,
// and can each port present now be opened. The checks only look; they never open a port, so a
// running upgrade is not disturbed. Nothing here prints: the front ends show the results.

enum class Verdict { Ok, Warning, Problem };

struct Check {
    std::string id;     // "group", "udev-rule", "modemmanager", "port-map", "catalogue", "unlock",
                        // "passthru", "port"; on Windows "driver" in place of the first three
    std::string title;  // "Serial port access"
    Verdict verdict = Verdict::Ok;
    std::string detail;  // what was found
    std::string fix;     // what to do; empty when nothing is to be done
};

// A USB id of the handhelds' ports (packaging/usb-ids.txt).
struct UsbId {
    unsigned vendor = 0;
    unsigned product = 0;
};
const std::vector<UsbId>& HandheldUsbIds();

struct Inputs {
    std::string catalogue;        // empty: device.xml in the program's data folder
    std::string passThruLibrary;  // empty: where the program looks for it
    std::string portMap;          // the port-map folder
    std::string sysfs = "/sys";
    std::string proc = "/proc";
    std::vector<std::string> lockDirs = {"/run/lock", "/var/lock"};  // UUCP lock files
    std::string udevData = "/run/udev/data";
    std::vector<std::string> udevRuleDirs = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                             "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
    std::vector<UsbId> usbIds = HandheldUsbIds();
};

// The name the package gives its udev rule.
inline constexpr const char* kUdevRuleName = "60-kestrix.rules";

Check CheckGroup();
Check CheckUdevRule(const Inputs& in);
Check CheckModemManager(const Inputs& in);
Check CheckPortMap(const Inputs& in);
Check CheckCatalogue(const Inputs& in);
// The first-generation unlock patterns each product of the catalogue uses, and where they come
// from (its Device, the catalogue's root, or the program's defaults).
Check CheckUnlockPatterns(const Inputs& in);
Check CheckPassThru(const Inputs& in);
// Where the system tells which driver serves a port (Windows): whether each plugged handheld's
// USB serial function has its driver, installed and running.
Check CheckDriver(const Inputs& in);
// One check per port present now: whether this user may open it and whether another program
// holds it.
std::vector<Check> CheckPorts(const Inputs& in);

// All of the above, in that order; where the system tells the ports' drivers (Windows), the
// driver check stands in for the group, udev and ModemManager checks, which are Linux's.
std::vector<Check> RunChecks(const Inputs& in);
// What RunChecks looks at on this system before the port map, for a help text.
std::string SystemChecksText();

const char* VerdictName(Verdict v);  // "ok", "warning", "problem"

// The report as a terminal shows it, a line each: a header, each check's title, verdict and
// what was found (wrapped at 100 columns, continued under what was found), its fix, then the
// summary. What was found comes from outside (process names, lock files, device names, paths):
// every text is written with its control bytes escaped.
std::vector<std::string> TextReport(const std::vector<Check>& checks);

}  // namespace kestrix::doctor
