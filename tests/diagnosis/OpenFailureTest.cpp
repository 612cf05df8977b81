// The decision every system's port diagnosis shares: which problem a failed open is, by the
// system's own rule for "access denied", and whose words the technician reads.

#include <gtest/gtest.h>

#include <cerrno>

#include "core/platform/OpenFailure.h"

namespace kestrix {
namespace {

using platform::OpenFailureProbe;
using platform::PortHolder;
using platform::PortProblem;

// Each row pairs an errno with where it arose and the system's rule, and expects the problem
// DiagnoseFailedOpen picks: EWOULDBLOCK, for one, is Busy only when the lock failed, otherwise
// Other.
TEST(OpenFailure, EachCodeIsTheProblemItsSystemMeans) {
    struct Case {
        int code;
        // True when the code came from taking the port's lock rather than from opening the node.
        bool atLock;
        // Set for a system whose access-denied code means another program has the port open, as
        // the Windows row shows.
        bool accessDeniedMeansBusy;
        PortProblem problem;
    };
    // Code 0 is the one row that gives PortProblem::None.
    const Case cases[] = {
        {EACCES, false, false, PortProblem::Permission},
        {EACCES, false, true, PortProblem::Busy},  // Windows: another opener
        {EPERM, true, true, PortProblem::Busy},
        {EACCES, true, false, PortProblem::Other},  // a lock is never refused for rights
        {EBUSY, false, false, PortProblem::Busy},
        {EWOULDBLOCK, true, false, PortProblem::Busy},
        {EWOULDBLOCK, false, false, PortProblem::Other},
        {ENXIO, false, true, PortProblem::Gone},
        {EIO, false, false, PortProblem::Other},
        {0, false, false, PortProblem::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " atLock " << c.atLock
                                        << " windows " << c.accessDeniedMeansBusy);
        OpenFailureProbe probe;
        probe.accessDeniedMeansBusy = c.accessDeniedMeansBusy;
        // A permission callback is given so the Permission row has advice to use; its text is not
        // checked here.
        probe.permission = [](const std::string&) { return std::string("join the group"); };
        EXPECT_EQ(platform::DiagnoseFailedOpen("COM3", c.code, c.atLock, probe).problem, c.problem);
    }
}

// holders and self are captured by reference, so each call to sentence sees the values set just
// before it.
TEST(OpenFailure, ABusyPortNamesItsHolderOrSaysAnotherProgram) {
    OpenFailureProbe probe;
    std::vector<PortHolder> holders;
    bool self = false;
    // The probe tells through own whether the port is held by this program itself.
    probe.holders = [&](const std::string&, bool* own) {
        *own = self;
        return holders;
    };
    auto sentence = [&] { return platform::DiagnoseFailedOpen("COM3", EBUSY, false, probe); };

    // With no holders listed, the sentence speaks of another program in general.
    EXPECT_EQ(sentence().sentence,
              "in use by another program: close the program that uses the port (a terminal "
              "program, say), then try again");
    // With two holders, only the first is named in the sentence and kept as holder.
    holders = {{4242, "putty.exe"}, {7, "other"}};
    EXPECT_EQ(sentence().sentence,
              "in use by putty.exe (pid 4242): close that program or its connection to the port, "
              "then try again");
    EXPECT_EQ(sentence().holder->pid, 4242);
    // Once the probe says the port is this program's own, the result is BusyOurs with a short
    // sentence and needs nothing of the user, even with holders listed.
    self = true;
    EXPECT_EQ(sentence().problem, PortProblem::BusyOurs);
    EXPECT_EQ(sentence().sentence, "in use by this program");
    EXPECT_FALSE(sentence().NeedsUser());
}

}  // namespace
}  // namespace kestrix
