/*
 * Inspects this PC for what an upgrade of the handhelds needs and turns the findings into a text
 * report. Each Check function looks at one concern: the serial group, the udev rule, ModemManager,
 * the port-map folder, the catalogue, the unlock patterns, the pass-through library, the drivers
 * or the ports. Each returns a Check built by Make, with a verdict, what was found and a fix.
 * RunChecks chooses the set by whether the platform reports serial drivers and appends the port
 * checks last; TextReport counts the verdicts, wraps each text and adds a summary. The checks
 * share only the Inputs record, whose sysfs, proc and udev paths may point elsewhere.
 */
#include "core/doctor/Doctor.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/device/PassThru.h"
#include "core/device/passthru/J2534.h"
#include "core/packages/ConfigHelper.h"
#include "core/platform/DynamicLibrary.h"
#include "core/platform/EscapedText.h"
#include "core/platform/FileSystem.h"
#include "core/platform/LibraryCheck.h"
#include "core/platform/OwnFolder.h"
#include "core/platform/PassThruPresence.h"
#include "core/platform/PortDiagnosis.h"
#include "core/platform/PortMap.h"
#include "core/platform/SerialDrivers.h"
#include "core/platform/Settings.h"

namespace kestrix::doctor {

namespace {

namespace fs = std::filesystem;

// CheckGroup's messages also spell out "dialout", so changing the name here leaves them stale.
constexpr const char* kSerialGroup = "dialout";
constexpr const char* kModemManager = "ModemManager";
// Shared by the udev-rule and ModemManager checks; the rule path written here repeats
// kUdevRuleName, and the two must change together.
constexpr const char* kInstallRule =
    "install the kestrix package (it puts the rule in /usr/lib/udev/rules.d/60-kestrix.rules), run "
    "sudo "
    "udevadm control --reload, then plug the handhelds in again";

// An empty fix means nothing is to be done, and TextReport then prints no fix line.
Check Make(const char* id, const char* title, Verdict verdict, std::string detail,
           std::string fix = {}) {
    return Check{id, title, verdict, std::move(detail), std::move(fix)};
}

// A file that cannot be opened leaves the stream failed, so getline reads nothing and the result
// is an empty string.
std::string ReadFirstLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Parses base 16, so "00ff" gives 255; a missing or empty file and text that does not parse both
// give 0.
unsigned ReadHex(const fs::path& path) {
    const std::string text = ReadFirstLine(path);
    return text.empty() ? 0 : static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 16));
}

// A tty of one of the handhelds' USB ids, as sysfs shows it.
struct HandheldTty {
    std::string name;       // "ttyACM0"
    std::string devNumber;  // "166:0"
};

// Walks every entry of class/tty under in.sysfs; a missing folder leaves ec set and the loop
// empty, so the result is an empty list rather than an exception.
std::vector<HandheldTty> HandheldTtys(const Inputs& in) {
    std::vector<HandheldTty> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(in.sysfs) / "class" / "tty", ec)) {
        fs::path device = fs::canonical(entry.path() / "device", ec);
        // An entry without a device link fails to resolve and is skipped; the shared error code is
        // cleared so it does not stand for a later step.
        if (ec) {
            ec.clear();
            continue;
        }
        // The USB device is the nearest ancestor that carries the ids.
        for (fs::path p = device; !p.empty() && p != p.root_path(); p = p.parent_path()) {
            if (!fs::exists(p / "idVendor", ec)) continue;
            const unsigned vendor = ReadHex(p / "idVendor"), product = ReadHex(p / "idProduct");
            const bool ours = std::any_of(in.usbIds.begin(), in.usbIds.end(), [&](const UsbId& id) {
                return id.vendor == vendor && id.product == product;
            });
            // Only an id pair listed in in.usbIds counts as a handheld; the dev file gives
            // "major:minor", the key of the udev database entry.
            if (ours)
                found.push_back(HandheldTty{entry.path().filename().string(),
                                            ReadFirstLine(entry.path() / "dev")});
            // Stops at the nearest ancestor with ids whether or not it matched, so hubs further up
            // are never compared.
            break;
        }
    }
    return found;
}

// Reads the udev database file "c" plus the device number, such as "c166:0"; a missing file reads
// as not ignored, and only the exact property line counts.
bool IgnoredByModemManager(const Inputs& in, const HandheldTty& tty) {
    std::ifstream data(fs::path(in.udevData) / ("c" + tty.devNumber));
    std::string line;
    while (std::getline(data, line))
        if (line == "E:ID_MM_DEVICE_IGNORE=1") return true;
    return false;
}

// The first folder of in.udevRuleDirs holding a readable rule wins, and only then is where set.
bool RuleInstalled(const Inputs& in, std::string* where = nullptr) {
    for (const auto& dir : in.udevRuleDirs) {
        const std::string path = dir + "/" + kUdevRuleName;
        if (platform::MayAccess(path, {.read = true})) {
            if (where) *where = path;
            return true;
        }
    }
    return false;
}

}  // namespace

// Built once on first call from the included id list; Inputs copies it as its default usbIds.
const std::vector<UsbId>& HandheldUsbIds() {
    static const std::vector<UsbId> ids = {
#include "KestrixUsbIds.inc"
    };
    return ids;
}

const char* VerdictName(Verdict v) {
    switch (v) {
        case Verdict::Ok:
            return "ok";
        case Verdict::Warning:
            return "warning";
        case Verdict::Problem:
            return "problem";
    }
    // Reached only for a value outside the three enumerators, which is reported as the most
    // serious verdict.
    return "problem";
}

Check CheckGroup() {
    const char* title = "Serial port access";
    // Root may open any port, so group membership is not asked.
    if (platform::IsAdministrator())
        return Make("group", title, Verdict::Ok, "running as root: every port may be opened");
    switch (platform::GroupMembership(kSerialGroup)) {
        case platform::Membership::Active:
            return Make("group", title, Verdict::Ok, "you are in the dialout group");
        case platform::Membership::NeedsNewLogin:
            return Make("group", title, Verdict::Problem,
                        "you were added to the dialout group after this login started",
                        "log out and in again");
        case platform::Membership::None:
            return Make("group", title, Verdict::Problem,
                        "you are not in the dialout group, which may open serial ports",
                        "sudo usermod -aG dialout $USER, then log in again");
        // Leaves the switch: a system without the group gets a warning, as another group may serve
        // the ports.
        case platform::Membership::NoSuchGroup:
            break;
    }
    return Make("group", title, Verdict::Warning, "this system has no dialout group",
                "ask the administrator which group may open serial ports, and join it");
}

Check CheckUdevRule(const Inputs& in) {
    const char* title = "udev rule";
    std::string where;
    if (RuleInstalled(in, &where)) return Make("udev-rule", title, Verdict::Ok, where);
    return Make("udev-rule", title, Verdict::Problem,
                std::string("no ") + kUdevRuleName + " is installed", kInstallRule);
}

Check CheckModemManager(const Inputs& in) {
    const char* title = "ModemManager";
    // Looked up under in.proc, so a test can point it at a prepared folder.
    auto mm = platform::FindProcess(kModemManager, in.proc);
    if (!mm) return Make("modemmanager", title, Verdict::Ok, "not running");
    const std::string running = "running (pid " + std::to_string(mm->pid) + ")";
    const std::string leaveAlone = "; or stop it: sudo systemctl stop ModemManager";
    std::string probed;
    // Collects each handheld tty whose udev entry lacks the ignore flag; "ttyACM0" and "ttyACM1"
    // give "ttyACM0, ttyACM1".
    for (const auto& tty : HandheldTtys(in))
        if (!IgnoredByModemManager(in, tty)) probed += (probed.empty() ? "" : ", ") + tty.name;
    // Any such tty is a problem even with the rule installed, and the fix then asks to reload and
    // plug in again.
    if (!probed.empty())
        return Make("modemmanager", title, Verdict::Problem,
                    running + " and does not ignore " + probed, kInstallRule + leaveAlone);
    // No handheld is seen unprotected: an installed rule makes this fine, while without it the
    // next plug-in gets probed, hence the warning.
    if (RuleInstalled(in))
        return Make("modemmanager", title, Verdict::Ok,
                    running + "; the udev rule tells it to leave the handhelds alone");
    return Make("modemmanager", title, Verdict::Warning,
                running + " and will probe each handheld as it is plugged in",
                kInstallRule + leaveAlone);
}

// Tests in order: missing, not a folder, foreign owner, writable by others, then the full path
// walk; the first failure decides.
Check CheckPortMap(const Inputs& in) {
    const char* title = "Port-map folder";
    const platform::PathStatus st = platform::StatusOf(in.portMap);
    if (st.kind == platform::PathStatus::Kind::Missing)
        return Make(
            "port-map", title, Verdict::Ok,
            in.portMap +
                " is not there yet (kestrix-sim makes it when it plugs simulated handhelds in)");
    if (st.kind != platform::PathStatus::Kind::Folder)
        return Make("port-map", title, Verdict::Problem, in.portMap + " is not a folder",
                    "remove it, or give another folder with --port-map");
    if (st.owner != platform::EffectiveUserId())
        return Make("port-map", title, Verdict::Problem, in.portMap + " belongs to another user",
                    "give a folder of your own with --port-map or KESTRIX_PORT_MAP");
    // Written by the group or by others.
    if (platform::OthersMayWrite(st.mode))
        return Make("port-map", title, Verdict::Problem,
                    in.portMap + " may be changed by other users", "chmod 700 " + in.portMap);
    // The same checks the programs make before they read the folder: the whole way to it.
    std::string why;
    // The Private rule walks every folder up to this one; why receives the reason when it refuses.
    if (!platform::OwnFolder::Open(in.portMap, platform::OwnFolder::Rule::Private, false, &why))
        return Make(
            "port-map", title, Verdict::Problem, why,
            "have it removed, or give a folder of your own with --port-map or KESTRIX_PORT_MAP");
    return Make("port-map", title, Verdict::Ok, in.portMap);
}

// Asks for read access before parsing, so errno can tell a missing file (ENOENT) from an
// unreadable one.
Check CheckCatalogue(const Inputs& in) {
    const char* title = "Device catalogue";
    CConfigHelper catalogue;
    const std::string path = in.catalogue.empty() ? catalogue.GetConfigPath() : in.catalogue;
    const std::string fix = "reinstall the kestrix package, or give a catalogue with --catalogue";
    if (int error = 0; !platform::MayAccess(path, {.read = true}, &error))
        return Make("catalogue", title, Verdict::Problem,
                    (error == ENOENT ? "no device catalogue at " : "cannot read ") + path, fix);
    if (!catalogue.LoadConfig(path))
        return Make("catalogue", title, Verdict::Problem, path + " is not a valid device catalogue",
                    fix);
    return Make("catalogue", title, Verdict::Ok, path);
}

Check CheckUnlockPatterns(const Inputs& in) {
    const char* title = "Unlock patterns";
    CConfigHelper catalogue;
    const std::string path = in.catalogue.empty() ? catalogue.GetConfigPath() : in.catalogue;
    CConfigHelper::DeviceMap devices;
    // A missing or broken catalogue is already reported by CheckCatalogue, so it is not counted
    // again here.
    if (!catalogue.LoadConfig(path) || catalogue.ReadDeviceList(devices) != 0)
        return Make("unlock", title, Verdict::Ok, "no catalogue to read them from");
    // Writes bytes as upper-case hexadecimal pairs joined by spaces: {0x0A, 0xFF} gives "0A FF",
    // and no bytes give "".
    auto hex = [](const auto& bytes) {
        static const char kHex[] = "0123456789ABCDEF";
        std::string out;
        for (uint8_t b : bytes) {
            if (!out.empty()) out += ' ';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
        return out;
    };
    // Products that share their patterns and their source are named together.
    std::vector<std::pair<std::string, std::string>> groups;  // (what is used, products)
    bool notTaken = false;
    for (const auto& [type, info] : devices) {
        // Only first-generation products are listed; other kinds are skipped.
        if (info.USBType != ProtocolKind::FirstGeneration) continue;
        const std::string used = hex(info.Unlock.wholeFile) + " / " + hex(info.Unlock.other) +
                                 " (" + info.UnlockSource + ")";
        // Products with the same patterns and the same source text share one group, their names
        // joined by ", ".
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const auto& g) { return g.first == used; });
        if (group == groups.end())
            groups.emplace_back(used, info.DevName);
        else
            group->second += ", " + info.DevName;
        // Any product whose source text mentions "not five" turns the verdict into a warning whose
        // fix asks for five hexadecimal bytes.
        notTaken |= info.UnlockSource.find("not five") != std::string::npos;
    }
    std::string detail;
    for (const auto& [used, products] : groups)
        detail += (detail.empty() ? "" : "; ") + products + ": " + used;
    // An empty detail means no first-generation product was found.
    if (detail.empty())
        return Make("unlock", title, Verdict::Ok, "no first-generation product in " + path);
    if (notTaken)
        return Make("unlock", title, Verdict::Warning, detail,
                    "write UnlockWholeFile and UnlockOther in " + path +
                        " as five hexadecimal bytes, such as \"4B 58 55 50 47\"");
    return Make("unlock", title, Verdict::Ok, detail);
}

// Tests in order: relative path, nothing configured, library missing, library refused, a required
// entry point missing, then a warning when settings files were passed over.
Check CheckPassThru(const Inputs& in) {
    const char* title = "Pass-through library";
    CPassThru::LibraryChoice choice;
    if (in.passThruLibrary.empty())
        choice = CPassThru::ChooseLibrary();
    else
        choice = {in.passThruLibrary, "given", {}};
    const std::string& path = choice.path;
    const platform::SettingsLookup ids = platform::LookUpSetting(
        platform::PassThruPresence::kSettingsFile, platform::PassThruPresence::kUsbIdsKey,
        platform::PassThruPresence::kUsbIdsEnv);
    // Settings files another user could have changed are not read; say which.
    std::vector<std::string> passedOver = choice.passedOver;
    // Both the library choice and the USB-id lookup may skip settings files.
    passedOver.insert(passedOver.end(), ids.passedOver.begin(), ids.passedOver.end());
    // Sorting and then unique drops a file both lookups skipped, so each is noted once.
    std::sort(passedOver.begin(), passedOver.end());
    passedOver.erase(std::unique(passedOver.begin(), passedOver.end()), passedOver.end());
    std::string notes;
    for (const auto& why : passedOver) notes += "; settings not read: " + why;
    const std::string settingsFix =
        "make the settings file yours (or root's) and writable only by its owner: chmod go-w";

    const std::string fix = "put the interface maker's J2534 library (or a link to it) at " + path +
                            ", or name it with library= in " +
                            platform::SettingsFiles(CPassThru::kSettingsFile).back() +
                            " or KESTRIX_PASSTHRU_LIB";
    // Checked before anything is loaded, so a relative name is never handed to the loader.
    if (!platform::IsAbsoluteLibraryPath(path))
        return Make("passthru", title, Verdict::Problem,
                    "\"" + path + "\" (" + choice.source + ") is not an absolute path" + notes,
                    "name the library by its absolute path");
    // Most workshops have no vehicle-communication interface: nothing configured is no fault.
    if (!platform::MayAccess(path, {.read = true}) && choice.source == "default" && notes.empty())
        return Make("passthru", title, Verdict::Ok,
                    "no pass-through interface configured (for the OBD handheld on a vehicle "
                    "interface: its "
                    "maker's J2534 library at " +
                        path + ", or library= in " +
                        platform::SettingsFiles(CPassThru::kSettingsFile).back() + ")");
    if (!platform::MayAccess(path, {.read = true}))
        return Make("passthru", title, Verdict::Warning,
                    "no library at " + path + " (" + choice.source +
                        "): the OBD handheld on the vehicle interface cannot be upgraded" + notes,
                    notes.empty() ? fix : fix + "; " + settingsFix);
    // Loading runs the library's code: Open loads it only once it and its folder are found to
    // be root's or ours and writable by nobody else.
    platform::DynamicLibrary library;
    if (!library.Open(path))
        return Make("passthru", title, Verdict::Problem, library.Error() + notes, fix);
    // All fifteen names must resolve, PassThruLoadData included; the first one missing is
    // reported.
    for (const char* name : j2534::kRequiredNames)
        if (!library.Symbol(name))
            return Make("passthru", title, Verdict::Problem, path + " lacks " + name + notes, fix);
    const std::string detail =
        path + " (" + choice.source + "); interface USB ids: " +
        (ids.setting.value.empty() ? "none configured"
                                   : ids.setting.value + " (" + ids.setting.source + ")") +
        notes;
    // The library is usable, but a skipped settings file may have named another, so this is a
    // warning.
    if (!notes.empty()) return Make("passthru", title, Verdict::Warning, detail, settingsFix);
    return Make("passthru", title, Verdict::Ok, detail);
}

// One check per listed port; a port that cannot be opened is a problem, a port held by another
// program a warning, any other port is ok.
std::vector<Check> CheckPorts(const Inputs& in) {
    const char* title = "Port";
    std::vector<Check> checks;
    const platform::DiagnosisRoots roots{in.proc, in.lockDirs};
    for (const auto& entry : platform::PortMap(in.sysfs, in.portMap).List()) {
        std::string port = entry.comName + " (" + entry.devNode + ")";
        // A lock file another user wrote about someone else's process is no holder; it is
        // told beside the finding, as what the technician may meet in the lock folder.
        std::string disbelieved;
        // Each unbelieved lock file is added to the finding after a "; ".
        for (const auto& note : platform::DisbelievedLockFiles(entry.devNode, roots))
            disbelieved += "; " + note;
        if (int code = 0; !platform::MayOpenPort(entry.devNode, &code)) {
            auto d = platform::DiagnosePortOpen(entry.devNode, code, false, roots);
            checks.push_back(Make("port", title, Verdict::Problem, port + disbelieved, d.sentence));
            continue;
        }
        if (platform::IsPortHeldElsewhere(entry.devNode, roots)) {
            // EBUSY makes the diagnosis read as a port in use.
            auto d = platform::DiagnosePortOpen(entry.devNode, EBUSY, false, roots);
            checks.push_back(Make("port", title, Verdict::Warning, port + disbelieved, d.sentence));
            continue;
        }
        checks.push_back(Make("port", title, Verdict::Ok, port + " may be opened" + disbelieved));
    }
    // With no ports the report still shows a single ok port line.
    if (checks.empty())
        checks.push_back(Make("port", title, Verdict::Ok, "no USB serial port is plugged in"));
    return checks;
}

// The first function without a driver, or whose driver failed to start, returns at once; otherwise
// every working function is listed.
Check CheckDriver(const Inputs& in) {
    const char* title = "Serial port driver";
    std::vector<platform::UsbIdPair> ids;
    for (const UsbId& id : in.usbIds)
        ids.push_back({static_cast<uint16_t>(id.vendor), static_cast<uint16_t>(id.product)});
    auto usb = [](const platform::SerialFunction& f) {
        char text[16];
        // Nine characters and the terminator fit in 16: 0x1a2b and 0x1 give "1a2b:0001".
        std::snprintf(text, sizeof text, "%04x:%04x", f.vendor, f.product);
        return f.description + " (USB " + text + ")";
    };
    std::string working;
    for (const auto& f : platform::UsbSerialFunctions(ids)) {
        if (f.service.empty())
            return Make("driver", title, Verdict::Problem, usb(f) + " has no driver",
                        "install the driver of the handheld's USB serial port (Windows' own "
                        "usbser serves the handhelds' CDC ports; a USB-serial bridge needs its "
                        "maker's driver), then plug the handheld in again");
        if (f.problem != 0)
            return Make("driver", title, Verdict::Problem,
                        usb(f) + ": its driver " + f.service + " did not start (problem code " +
                            std::to_string(f.problem) + ")",
                        "plug the handheld in again; if that does not help, reinstall its driver "
                        "in the Device Manager");
        // The port name leads when there is one; functions are joined by "; ".
        working += (working.empty() ? "" : "; ") +
                   (f.port.empty() ? usb(f) : f.port + ": " + usb(f)) + " with " + f.service;
    }
    if (working.empty()) return Make("driver", title, Verdict::Ok, "no handheld is plugged in");
    return Make("driver", title, Verdict::Ok, working);
}

std::string SystemChecksText() {
    // Uses the same test as RunChecks, so the help text names the checks that actually run.
    return platform::ReportsSerialDrivers()
               ? "the driver of each handheld's port"
               : "serial port access (the dialout group), the udev rule, ModemManager";
}

std::vector<Check> RunChecks(const Inputs& in) {
    std::vector<Check> checks;
    if (platform::ReportsSerialDrivers())
        checks = {CheckDriver(in), CheckPortMap(in), CheckCatalogue(in), CheckUnlockPatterns(in),
                  CheckPassThru(in)};
    else
        checks = {CheckGroup(),     CheckUdevRule(in),  CheckModemManager(in),
                  CheckPortMap(in), CheckCatalogue(in), CheckUnlockPatterns(in),
                  CheckPassThru(in)};
    // Port checks come last, one per port.
    for (auto& c : CheckPorts(in)) checks.push_back(std::move(c));
    return checks;
}

namespace {

// TextReport's head is 22 + 1 + 8 + 1 = 32 columns; continuation lines start at 34, two past the
// start of what was found.
constexpr size_t kReportIndent = 32;
constexpr size_t kReportWidth = 100;

// `text` in lines of at most kReportWidth columns, the first after `head`, the others indented
// under it.
void Wrapped(std::vector<std::string>& lines, std::string head, const std::string& text) {
    std::string line = std::move(head);
    auto flush = [&lines, &line] {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        lines.push_back(line);
    };
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        // Breaks only once the line holds more than the indent, so the first word always follows
        // the head and a word wider than the report overflows instead of looping. At 95 columns an
        // 8-letter word makes 103 > 100, so a new line starts.
        if (line.size() > kReportIndent && line.size() + word.size() > kReportWidth) {
            flush();
            line = std::string(kReportIndent + 2, ' ');
        }
        // Each word carries a trailing space, which flush trims, keeping each line within 100
        // columns unless one word is longer.
        line += word + ' ';
        start = end + 1;
    }
    // Also runs for empty text, so the head alone still gives a line.
    flush();
}

}  // namespace

std::vector<std::string> TextReport(const std::vector<Check>& checks) {
    std::vector<std::string> lines;
    char line[128];
    // Column widths match the head printed for each check below.
    std::snprintf(line, sizeof line, "%-22s %-8s %s", "CHECK", "STATE", "FOUND");
    lines.push_back(line);
    int problems = 0, warnings = 0;
    for (const auto& c : checks) {
        // A bool adds 1 or 0 to the count.
        problems += c.verdict == Verdict::Problem;
        warnings += c.verdict == Verdict::Warning;
        char head[64];
        // snprintf cuts the head at 63 bytes, so a long escaped title is truncated rather than
        // overflowing.
        std::snprintf(head, sizeof head, "%-22s %-8s ",
                      platform::EscapeControlBytes(c.title).c_str(), VerdictName(c.verdict));
        Wrapped(lines, head, platform::EscapeControlBytes(c.detail));
        // A fix starts at column 32 behind "fix: " and wraps to column 34.
        if (!c.fix.empty())
            Wrapped(lines,
                    std::string(kReportIndent, ' ') + "fix: ", platform::EscapeControlBytes(c.fix));
    }
    // Problems decide the summary first: 0 problems with 2 warnings gives "2 warning(s); upgrades
    // can run."
    lines.push_back(problems == 0 && warnings == 0 ? "Everything is ready for upgrades."
                    : problems == 0
                        ? std::to_string(warnings) + " warning(s); upgrades can run."
                        : std::to_string(problems) + " problem(s) to fix before upgrades can run.");
    return lines;
}

}  // namespace kestrix::doctor
