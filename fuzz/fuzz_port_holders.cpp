// Who holds a busy port, as the diagnosis finds out: /proc/locks lines, the processes' command
// names and descriptors, and the UUCP lock files in a lock folder, all written by the fuzzer
// into a fake /proc and lock folder. In /proc/locks "@" stands for the port's own
// device:inode, so lines about the port itself are easy to reach. A holder's pid is always a
// real process number, and the diagnosis always says something.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/platform/PortDiagnosis.h"
#include "support/FakeProc.h"
#include "support/FakeRoot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrix;
    static const fuzz::FakeRoot root;
    root.Clear();
    FuzzedDataProvider in(data, size);

    // The port: a plain file stands in for the node (only its identity is looked at).
    root.Write("dev/ttyACM0", "");
    const std::string node = (root.path() / "dev/ttyACM0").string();
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0) return 0;
    // The locks table and a few processes: their number, command name, and whether a
    // descriptor is on the port.
    fuzz::WriteFakeProc(root, in, node, 2048);

    // The lock file: its text, or a link, a folder or a FIFO in its place.
    const std::string lockFile = "lock/LCK..ttyACM0";
    switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0:
            root.Write(lockFile, in.ConsumeRandomLengthString(64));
            break;
        case 1:
            root.Write("elsewhere", in.ConsumeRandomLengthString(64));
            root.Link(lockFile, (root.path() / "elsewhere").string());
            break;
        case 2:
            root.Folder(lockFile);
            break;
        case 3:
            root.Folder("lock");
            ::mkfifo((root.path() / lockFile).c_str(), 0600);
            break;
        default:
            break;
    }

    platform::DiagnosisRoots roots;
    roots.proc = (root.path() / "proc").string();
    roots.lockDirs = {(root.path() / "lock").string(), (root.path() / "no-such-folder").string()};
    for (const platform::PortHolder& holder : platform::FindPortHolders(node, roots))
        if (holder.pid <= 0) std::abort();
    const platform::PortDiagnosis busy = platform::DiagnosePortOpen(node, EBUSY, false, roots);
    if (busy.sentence.empty()) std::abort();
    if (busy.holder && busy.holder->pid <= 0) std::abort();
    const platform::PortDiagnosis locked =
        platform::DiagnosePortOpen(node, EWOULDBLOCK, true, roots);
    if (locked.sentence.empty()) std::abort();
    return 0;
}
