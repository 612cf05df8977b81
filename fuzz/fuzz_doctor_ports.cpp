// What `kestrix-cli doctor` says about a port that another program holds, from what the
// fuzzer writes into a fake /proc (the locks table, the processes' command names, descriptors
// and descriptor information) and a lock folder: the doctor's port checks (doctor::CheckPorts,
// on a port map of the fuzzer's own whose one port is a pseudo-terminal of this process), then
// the same port's diagnosis with the lock folder (DiagnosePortOpen) as the front ends show it
// (DescribePortProblem). In /proc/locks "@" stands for the port's own device:inode.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/doctor/Doctor.h"
#include "core/platform/PortDiagnosis.h"
#include "core/platform/PortMap.h"
#include "support/FakeProc.h"
#include "support/FakeRoot.h"

namespace {

using namespace kestrix;

void Check(bool condition) {
    if (!condition) std::abort();
}

// The port: a pseudo-terminal's slave, opened once for the process (a character device of the
// user's own, as the port map accepts).
const std::string& Port() {
    static const std::string node = [] {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::abort();
        const char* name = ::ptsname(master);
        if (!name) std::abort();
        return std::string(name);  // the master stays open for the process
    }();
    return node;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::FakeRoot root;
    root.Clear();
    FuzzedDataProvider in(data, size);
    const std::string& node = Port();
    const std::string ptyIndex = node.substr(node.find_last_of('/') + 1);
    const std::string ports = (root.path() / "ports").string();
    std::string error;
    if (!platform::PortMap::EnsureFolder(ports, &error)) std::abort();
    root.Link("ports/cdc/COM3", node);

    // Besides a descriptor on the port, a process may hold a pseudo-terminal master: the
    // device end of the line when its index is the port's.
    for (const std::string& pid : fuzz::WriteFakeProc(root, in, node, 1024)) {
        if (!in.ConsumeBool()) continue;
        root.Link("proc/" + pid + "/fd/4", "/dev/ptmx");
        root.Write("proc/" + pid + "/fdinfo/4", in.ConsumeBool()
                                                    ? "tty-index:\t" + ptyIndex + "\n"
                                                    : in.ConsumeRandomLengthString(64));
    }
    root.Write("lock/LCK.." + ptyIndex, in.ConsumeRandomLengthString(40));

    doctor::Inputs inputs;
    inputs.sysfs = (root.path() / "sys").string();
    inputs.portMap = ports;
    inputs.proc = (root.path() / "proc").string();
    for (const doctor::Check& c : doctor::CheckPorts(inputs)) {
        Check(c.id == "port");
        Check(!c.detail.empty());
    }

    platform::PortMap::SetCurrent(inputs.sysfs, ports);
    platform::DiagnosisRoots roots;
    roots.proc = inputs.proc;
    roots.lockDirs = {(root.path() / "lock").string()};
    for (int code : {EBUSY, EACCES}) {
        const platform::PortDiagnosis d = platform::DiagnosePortOpen(node, code, false, roots);
        Check(!d.sentence.empty());
        Check(!platform::DescribePortProblem(d).empty());
    }
    return 0;
}
