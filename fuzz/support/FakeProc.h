#pragma once

// A fake /proc under a FakeRoot, written from the fuzzer's input, about one port `node`: the
// locks table (where "@" stands for the node's own device:inode, so lines about the port are
// easy to reach) and a few processes, each with its command name and maybe a descriptor on the
// port.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/FakeRoot.h"

namespace kestrix::fuzz {

// The processes' folder names (pids, or whatever the input made of them); none when the node
// is not there.
inline std::vector<std::string> WriteFakeProc(const FakeRoot& root, FuzzedDataProvider& in,
                                              const std::string& node, size_t maxLocksText) {
    std::vector<std::string> pids;
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0) return pids;
    char where[64];
    std::snprintf(where, sizeof where, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::string locks = in.ConsumeRandomLengthString(maxLocksText);
    for (size_t at = locks.find('@'); at != std::string::npos; at = locks.find('@', at))
        locks.replace(at, 1, where);
    root.Write("proc/locks", locks);

    const int processes = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < processes; ++i) {
        const std::string pid = FakeRoot::Name(in.ConsumeRandomLengthString(12));
        root.Write("proc/" + pid + "/comm", in.ConsumeRandomLengthString(64));
        if (in.ConsumeBool()) root.Link("proc/" + pid + "/fd/3", node);
        pids.push_back(pid);
    }
    return pids;
}

}  // namespace kestrix::fuzz
