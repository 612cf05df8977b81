/*
 * Opens a pseudo-terminal master and stores its slave path; `node_` stays empty if opening,
 * granting or unlocking fails.
 */
#include "Pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace kestrix::test {

Pty::Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) node_ = ptsname(master_);
}

Pty::~Pty() {
    if (master_ >= 0) ::close(master_);
}

}  // namespace kestrix::test
