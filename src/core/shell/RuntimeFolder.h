#pragma once

#include <cstdint>
#include <string>

namespace kestrix {

// Started outside a desktop session (su, ssh, a service), the program has no usable runtime
// folder: $XDG_RUNTIME_DIR is unset, or still names the folder of the user who ran su. Qt then
// warns on the terminal and falls back to a shared place. Before Qt starts, this points
// $XDG_RUNTIME_DIR at a folder only this user can enter (0700, owned by the user), as a login
// session would: <base>/kestrix-<uid>/runtime, or a fresh one under <base> when that name is
// taken by someone else. The port-map folder stays where the user's other programs
// (kestrix-sim, kestrix-cli, started the same way) plug and look for ports.
//
// Returns the folder it set, empty when the one given was fine (or none could be made), and
// always on a system whose runtime folder is not the environment's to name (Windows).
std::string EnsurePrivateRuntimeFolder(const std::string& base = "/tmp");

// Whether the program at the other end of the desktop program's single-instance channel (its
// native handle) runs as this user: a copy of another user's, or anything else listening under
// the channel's name, is never talked to.
bool InstancePeerIsThisUser(std::intptr_t handle);

}  // namespace kestrix
