#pragma once

#include <cstdint>
#include <string>

namespace kestrix::platform {

// Who and where this program runs, for records that outlive it.

// The machine's name ("station"); "localhost" when it has none.
std::string HostName();
// The user's login name; their numeric id as text when the name cannot be found.
std::string UserName();

// A running process, told apart from a later one that was given the same number: the number
// and the moment it started (in the system's own ticks, only ever compared for equality).
struct ProcessStamp {
    int64_t pid = 0;
    uint64_t start = 0;
};

ProcessStamp CurrentProcess();
// Whether the process of `stamp` still runs on this machine. False for a number now used by
// another process.
bool IsProcessRunning(const ProcessStamp& stamp);

// Whether the program listening at the other end of a local connection runs as this user.
// `handle`: the connection's native handle (a Unix socket's descriptor on Linux, a named pipe's
// handle on Windows). False when that cannot be told.
bool LocalServerIsThisUser(std::intptr_t handle);

}  // namespace kestrix::platform
