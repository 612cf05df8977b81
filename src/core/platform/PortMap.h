#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrix::platform {

// The machine's USB serial ports under their Windows-style names, standing in for the system's
// serial-port map.
//
// Two sources:
//  * sysfs: a tty whose driver is cdc_acm is a CDC port; one bound to a USB-serial driver
//    (ftdi_sio, cp210x, ch341, pl2303, ...) is a VCP port. The COM number follows from the
//    kernel name alone, so it never changes while the device stays plugged and the two groups
//    never collide:  ttyACM<k> -> COM<k+1>,  ttyUSB<k> -> COM<k+201>.
//  * the port-map folder: <folder>/cdc/COM<n> and <folder>/vcp/COM<n>, each a symbolic link to
//    a tty device node. A link is a plugged port; removing it unplugs the port. Simulated
//    handhelds and odd adapters appear this way. The folder is read only when it passes the
//    checks of EnsureFolder, and a link only when it leads to a character device of the user's
//    own or of root's serial groups (never a plain file, a FIFO or another user's terminal).
//
// The list is CDC first, then VCP; each group in index order, the index being the order of the
// COM numbers (for sysfs ports that is the kernel's own order). As on the system it stands in
// for, a group holds at most 200 CDC and 20 VCP entries.
class PortMap {
  public:
    enum class Group { Cdc, Vcp };

    struct Entry {
        Group group;
        int number;           // n of COM<n>
        std::string comName;  // "COM<n>"
        std::string devNode;  // the device node to open
    };

    static constexpr int kMaxCdc = 200;
    static constexpr int kMaxVcp = 20;
    static constexpr int kVcpNumberBase = 201;

    PortMap(std::string sysfsRoot, std::string folder);

    // The ports present now.
    std::vector<Entry> List() const;
    // The device node of COM<number>, if such a port is present.
    std::optional<std::string> Resolve(int number) const;

    const std::string& folder() const { return folder_; }
    const std::string& sysfsRoot() const { return sysfsRoot_; }

    // The port a sysfs tty stands for, from its kernel name and driver; none for a tty that
    // is not a USB serial port.
    static std::optional<Entry> SysfsEntry(const std::string& kernelName,
                                           const std::string& driver);
    // n of a port-map folder link named "COM<n>"; -1 for any other name.
    static int FolderComNumber(const std::string& name);

    // The per-user default folder: $KESTRIX_PORT_MAP, else $XDG_RUNTIME_DIR/kestrix/ports,
    // else /tmp/kestrix-<uid>/ports.
    static std::string DefaultFolder();
    static constexpr const char* kFolderEnv = "KESTRIX_PORT_MAP";
    // Creates the folder and its cdc/ and vcp/ sub-folders, private to the user (0700), or
    // checks the ones there: every folder on the way belongs to root or the user and is out of
    // other users' reach, none is a link. False, with a sentence that says what to do, when
    // the folder may not be trusted; a front end must then refuse to work with it.
    static bool EnsureFolder(const std::string& folder, std::string* error);

    // The process-wide map that device objects open their ports through. Starts as the real
    // sysfs ("/sys") with DefaultFolder(); front ends and tests may point it elsewhere.
    static PortMap Current();
    static void SetCurrent(const std::string& sysfsRoot, const std::string& folder);
    // The sysfs tree that map starts with ("/sys"; none on Windows, where the system's
    // serial-port map lists the real ports), and where the real ports are found, as a help text
    // names it.
    static std::string DefaultSysfsRoot();
    static const char* SystemPortsPlace();
    // What a port's path is called here besides its COM name ("a tty path").
    static const char* PortPathName();

    // The ports a front end was told to use (kestrix-cli --port): the process-wide map lists
    // only the entries named in `comNames`, or on the device node `node`. A node no source
    // lists (a bare tty) is listed alone as the CDC port `nodeName` while it exists.
    struct Filter {
        std::vector<std::string> comNames;
        std::string node;
        std::string nodeName;
    };
    static void SetCurrentFilter(std::optional<Filter> filter);

  private:
    std::vector<Entry> Filtered(std::vector<Entry> all) const;

    std::string sysfsRoot_;
    std::string folder_;
    std::optional<Filter> filter_;
};

// Reads the number written after the first three characters of a port name, decimal, up to the
// first non-digit ("COM7" -> 7, "COM12x" -> 12); -1 when there is none.
int PortNumberFromName(const std::string& name);

}  // namespace kestrix::platform
