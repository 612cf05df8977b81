#include "core/platform/PortMap.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "core/platform/FileSystem.h"
#include "core/platform/InProcessPort.h"
#include "core/platform/OwnFolder.h"
#ifdef _WIN32
#include "core/platform/win32/SerialComm.h"
#endif

namespace kestrix::platform {

namespace fs = std::filesystem;

namespace {

// Drivers of USB-to-serial bridges: their ttys are VCP ports.
const char* const kVcpDrivers[] = {"ftdi_sio",          "cp210x",           "ch341",
                                   "ch341-uart",        "pl2303",           "cdc_ch9344",
                                   "usb_serial_simple", "option",           "qcserial",
                                   "ark3116",           "mos7720",          "mos7840",
                                   "oti6858",           "ti_usb_3410_5052", "io_ti",
                                   "keyspan",           "digi_acceleport"};

std::mutex g_currentMutex;
std::string g_currentSysfs = PortMap::DefaultSysfsRoot();
std::string g_currentFolder;  // empty: DefaultFolder() at first use
std::optional<PortMap::Filter> g_currentFilter;

bool StartsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Number after a kernel name prefix, e.g. ("ttyACM12", "ttyACM") -> 12.
int KernelIndex(const std::string& name, const std::string& prefix) {
    if (!StartsWith(name, prefix) || name.size() == prefix.size()) return -1;
    int v = 0;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9' || v > 100000) return -1;
        v = v * 10 + (name[i] - '0');
    }
    return v;
}

std::string DriverOf(const fs::path& ttyClassEntry) {
    std::error_code ec;
    fs::path driver = fs::read_symlink(ttyClassEntry / "device" / "driver", ec);
    if (ec) return {};
    return driver.filename().string();
}

void AddSysfsPorts(const std::string& sysfsRoot, std::vector<PortMap::Entry>& cdc,
                   std::vector<PortMap::Entry>& vcp) {
    std::error_code ec;
    fs::path classDir = fs::path(sysfsRoot) / "class" / "tty";
    for (fs::directory_iterator it(classDir, ec), end; !ec && it != end; it.increment(ec)) {
        auto entry = PortMap::SysfsEntry(it->path().filename().string(), DriverOf(it->path()));
        if (entry) (entry->group == PortMap::Group::Cdc ? cdc : vcp).push_back(std::move(*entry));
    }
}

// Only the links of a folder checked to be the user's own, and only to a port a link may
// stand for: another user's folder, pseudo-terminal or a plain file never reaches a port.
void AddFolderPorts(const platform::OwnFolder& folder, const char* sub, PortMap::Group group,
                    std::vector<PortMap::Entry>& out) {
    std::string error;
    auto dir = folder.Sub(sub, false, &error);
    if (!dir) return;
    for (const auto& link : dir->Links()) {
        const int n = PortMap::FolderComNumber(link.name);
        if (n < 0) continue;
        fs::path target = link.target;
        if (target.is_relative()) target = fs::path(dir->path()) / target;
        if (!RefusedPortNode(target.string()).empty()) continue;
        out.push_back({group, n, link.name, target.string()});
    }
}

// `v` is sorted by number, sysfs entries before folder entries of the same number.
void DedupAndCap(std::vector<PortMap::Entry>& v, size_t cap) {
    // A COM name taken by two sources keeps the first (sysfs ports are real hardware).
    v.erase(std::unique(v.begin(), v.end(),
                        [](const auto& a, const auto& b) { return a.number == b.number; }),
            v.end());
    if (v.size() > cap) v.resize(cap);
}

}  // namespace

int PortNumberFromName(const std::string& name) {
    if (name.size() <= 3) return -1;
    int v = 0;
    size_t i = 3;
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
        if (v > 100000000) return -1;
        v = v * 10 + (name[i] - '0');
    }
    return i == 3 ? -1 : v;
}

std::optional<PortMap::Entry> PortMap::SysfsEntry(const std::string& kernelName,
                                                  const std::string& driver) {
    if (int k = KernelIndex(kernelName, "ttyACM"); k >= 0 && driver == "cdc_acm") {
        int n = k + 1;
        return Entry{Group::Cdc, n, "COM" + std::to_string(n), "/dev/" + kernelName};
    }
    if (int u = KernelIndex(kernelName, "ttyUSB"); u >= 0) {
        bool known = std::any_of(std::begin(kVcpDrivers), std::end(kVcpDrivers),
                                 [&](const char* d) { return driver == d; });
        if (!known && driver.empty()) return std::nullopt;
        int n = u + kVcpNumberBase;
        return Entry{Group::Vcp, n, "COM" + std::to_string(n), "/dev/" + kernelName};
    }
    return std::nullopt;
}

int PortMap::FolderComNumber(const std::string& name) {
    if (!StartsWith(name, "COM")) return -1;
    const int n = PortNumberFromName(name);
    // Only the plain form: "COM07" or "COM7x" would be a second name for the same port.
    if (n < 0 || "COM" + std::to_string(n) != name) return -1;
    return n;
}

PortMap::PortMap(std::string sysfsRoot, std::string folder)
    : sysfsRoot_(std::move(sysfsRoot)), folder_(std::move(folder)) {}

std::vector<PortMap::Entry> PortMap::List() const {
    std::vector<Entry> cdc, vcp;
    if (!sysfsRoot_.empty()) AddSysfsPorts(sysfsRoot_, cdc, vcp);
#ifdef _WIN32
    AddSerialCommPorts(cdc, vcp);
#endif
    if (!folder_.empty()) {
        std::string error;
        if (auto folder = OwnFolder::Open(folder_, OwnFolder::Rule::Private, false, &error)) {
            AddFolderPorts(*folder, "cdc", Group::Cdc, cdc);
            AddFolderPorts(*folder, "vcp", Group::Vcp, vcp);
        }
    }
    // Ports inside this process (the tests' handhelds) come last of their number.
    for (Entry& e : InProcessPorts::Entries(folder_))
        (e.group == Group::Cdc ? cdc : vcp).push_back(e);
    // stable_sort keeps the sysfs entry first when a number is taken twice.
    std::stable_sort(cdc.begin(), cdc.end(),
                     [](const auto& a, const auto& b) { return a.number < b.number; });
    std::stable_sort(vcp.begin(), vcp.end(),
                     [](const auto& a, const auto& b) { return a.number < b.number; });
    DedupAndCap(cdc, kMaxCdc);
    DedupAndCap(vcp, kMaxVcp);
    cdc.insert(cdc.end(), vcp.begin(), vcp.end());
    return filter_ ? Filtered(std::move(cdc)) : cdc;
}

std::vector<PortMap::Entry> PortMap::Filtered(std::vector<Entry> all) const {
    std::error_code ec;
    fs::path node = filter_->node.empty() ? fs::path() : fs::weakly_canonical(filter_->node, ec);
    // A device name ("\\.\COM7") has no canonical form: it stands for itself.
    if (node.empty() && !filter_->node.empty()) node = filter_->node;
    std::vector<Entry> kept;
    for (Entry& e : all) {
        bool named = std::find(filter_->comNames.begin(), filter_->comNames.end(), e.comName) !=
                     filter_->comNames.end();
        if (named || (!node.empty() && fs::weakly_canonical(e.devNode, ec) == node))
            kept.push_back(std::move(e));
    }
    if (kept.empty() && !node.empty() && StatusOf(filter_->node).kind != PathStatus::Kind::Missing)
        kept.push_back(
            {Group::Cdc, PortNumberFromName(filter_->nodeName), filter_->nodeName, filter_->node});
    return kept;
}

std::optional<std::string> PortMap::Resolve(int number) const {
    for (const Entry& e : List())
        if (e.number == number) return e.devNode;
    return std::nullopt;
}

std::string PortMap::DefaultSysfsRoot() {
#ifdef _WIN32
    // No sysfs: the system's serial-port map (the registry) takes its place.
    return {};
#else
    return "/sys";
#endif
}

const char* PortMap::SystemPortsPlace() {
#ifdef _WIN32
    return "the system's serial-port map, HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
#else
    return "/sys";
#endif
}

const char* PortMap::PortPathName() {
#ifdef _WIN32
    return "a device path (\\\\.\\COM<n>)";
#else
    return "a tty path";
#endif
}

std::string PortMap::DefaultFolder() {
    if (const char* env = std::getenv(kFolderEnv); env && *env) return env;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
        return (fs::path(run) / "kestrix" / "ports").string();
#ifdef _WIN32
    if (const char* local = std::getenv("LOCALAPPDATA"); local && *local)
        return (fs::path(local) / "kestrix" / "ports").string();
#endif
    return "/tmp/kestrix-" + std::to_string(EffectiveUserId()) + "/ports";
}

bool PortMap::EnsureFolder(const std::string& folder, std::string* error) {
    // Whoever can write here can plug ports into this user's programs and receive the images
    // meant for a handheld: every folder on the way is checked, none reached through a link.
    std::string why;
    auto own = OwnFolder::Open(folder, OwnFolder::Rule::Private, true, &why);
    if (own) {
        for (const char* sub : {"cdc", "vcp"})
            if (!own->Sub(sub, true, &why)) {
                own.reset();
                break;
            }
    }
    if (own) return true;
    if (error)
        *error =
            "the port-map folder " + folder + " cannot be used: " + why +
            ". The port map must be a folder only you may change: have that one removed, or set " +
            kFolderEnv + " (kestrix-cli and kestrix-sim: --port-map) to a folder of your own.";
    return false;
}

PortMap PortMap::Current() {
    std::lock_guard<std::mutex> lock(g_currentMutex);
    if (g_currentFolder.empty()) g_currentFolder = DefaultFolder();
    PortMap map(g_currentSysfs, g_currentFolder);
    map.filter_ = g_currentFilter;
    return map;
}

void PortMap::SetCurrentFilter(std::optional<Filter> filter) {
    std::lock_guard<std::mutex> lock(g_currentMutex);
    g_currentFilter = std::move(filter);
}

void PortMap::SetCurrent(const std::string& sysfsRoot, const std::string& folder) {
    std::lock_guard<std::mutex> lock(g_currentMutex);
    g_currentSysfs = sysfsRoot;
    g_currentFolder = folder;
}

}  // namespace kestrix::platform
