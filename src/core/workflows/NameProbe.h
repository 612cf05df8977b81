#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/device/CancelToken.h"
#include "core/device/DeviceKinds.h"
#include "core/workflows/BoundedThread.h"

namespace kestrix {

class CTraceLog;
class CUsbDevInterface;

// What a handheld said when asked for its name.
struct DevNameProbe {
    int port = -1;         // the port asked; -1 when none was plugged
    bool created = false;  // the protocol family has a device object
    bool opened = false;   // the port opened
    int answer = 0;        // ReadDevName's result (after its one retry)
    std::string reported;  // the name as the handheld sent it ("RK120|1")
    std::string name;      // the model: the reported name, its "|x" suffix cut

    // The handheld told its name.
    bool NameRead() const;
};

// The one question every front end asks a handheld before anything else: open its port with a
// protocol family's device object, read its name, close. Asked in full, a name that does not
// come is asked once more after kRetryPauseMs; asked quickly, it is asked once and its reply
// awaited no longer than the window given. Identification asks it of every port, the family
// pages of the port they upgrade.
//
// Threads: Ask and AskWithin run on one worker, one question at a time; Cancel (or a cancel of
// the token the probe was given) may come from any thread, before or during a question, and
// ends it at its next check (its retry pause included). A cancelled probe asks nothing more.
// `lock_` guards only `device_`; no device call is made under it but the port's closing.
class NameProbe {
  public:
    static constexpr int kRetryPauseMs = 1000;

    // `trace`: where each answered question is recorded ("CUpgradeDlgNew::IsDevTypeMatch
    // [port][name]"); none records nothing. `cancel`: the cancel of the run that asks (the
    // device object reads it); by default one of the probe's own.
    explicit NameProbe(CTraceLog* trace = nullptr, CancelToken cancel = {});
    ~NameProbe();
    NameProbe(const NameProbe&) = delete;
    NameProbe& operator=(const NameProbe&) = delete;

    DevNameProbe Ask(ProtocolKind family, int port);
    DevNameProbe AskWithin(ProtocolKind family, int port, uint32_t replyWindowMs);

    // `closePort`: the port is closed at once as well, so a read under way ends now rather
    // than at its next check (a window letting go of a question it no longer waits for).
    void Cancel(bool closePort = false);
    bool Cancelled() const { return cancel_.IsCancelled(); }

    // The USB serial ports of the system as port numbers, CDC first; -1 when none is plugged.
    static int FirstUsbPort();

  private:
    DevNameProbe Run(ProtocolKind family, int port, bool quick, uint32_t replyWindowMs);

    CTraceLog* trace_;
    CancelToken cancel_;
    std::mutex lock_;
    std::shared_ptr<CUsbDevInterface> device_;
};

// One name question asked on a thread of its own, as a page checks the handheld it is about to
// upgrade: the answer goes to `done` on the check's thread (a window re-posts it to its own).
//
// Threads: construct, Ended and Abandon from the owner's thread. Abandon (the destructor too)
// breaks the question off at once (the port is closed) and returns once `done` can no longer
// be called; it waits for the thread at most kStopWaitMs, then leaves it with its share of the
// check, so nothing is freed under it.
// Every thread of the program and the order locks are taken in: docs/threads.md.
class NameCheck {
  public:
    static constexpr int kStopWaitMs = 600;
    using Done = std::function<void(const DevNameProbe& answer)>;

    // Asks `port`, or with `firstPlugged` the first USB serial port listed when the check runs
    // (DevNameProbe::port -1 when none is plugged).
    NameCheck(ProtocolKind family, int port, bool firstPlugged, Done done);
    ~NameCheck();
    NameCheck(const NameCheck&) = delete;
    NameCheck& operator=(const NameCheck&) = delete;

    // The answer was handed to `done` (or dropped, after Abandon).
    bool Ended() const;
    void Abandon();

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
    BoundedThread thread_{kStopWaitMs};
};

// The catalogue model in a name a handheld reports: "RK120|1" is model "RK120" (the suffix of
// two characters is cut when the name holds a '|').
std::string ModelOfReportedName(const std::string& reported);

// An answer may be the late reply to a question asked before it: with another family in the
// quick round, or by a run stopped while the handheld was still answering (a first-generation
// name is taken raw from whatever comes). Only a printable name identifies a handheld.
bool IsPrintableName(const std::string& name);

}  // namespace kestrix
