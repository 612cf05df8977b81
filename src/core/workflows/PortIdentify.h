#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/packages/DevTypeInfo.h"
#include "core/workflows/BoundedThread.h"
#include "core/workflows/NameProbe.h"

namespace kestrix {

class CConfigHelper;
class CTraceLog;
class FamilyMemory;

// What identification learnt about one port.
struct PortIdentity {
    std::string portName;  // "COM<n>", or the pass-through interface's "44543630"
    bool answered = false;
    // The protocol family whose name question was answered. A programmer's loader answers the
    // new-generation question, so this is not always record.USBType.
    ProtocolKind family = ProtocolKind::FirstGeneration;
    std::string reported;  // the name as the device sent it ("RK120|1")
    std::string model;     // the name without its "|x" suffix, as the catalogue is asked
    // The catalogue's record of the model (the default record when it has none), DevId = port.
    DevTypeInfo record;
    // A programmer still running its application: it answered the new-generation question
    // with a model of its application that the catalogue does not list (`model` is that
    // model). It takes its loader's firmware once switched to its loader, as the upgrade runs do.
    bool programmerApplication = false;
    // The family asked first came from what was remembered about this handheld.
    bool fromMemory = false;
    // Answered the quick round's short question, not the described waits and retries.
    bool quick = false;
    // Answered a family other than the product's, asked only because the port was silent to
    // the product's quick question: what the port holds instead of the product.
    bool explained = false;

    bool InCatalogue() const { return !record.DevName.empty(); }
};

// Hears of each port's result as soon as it is known. Called on the identifying threads, one
// call at a time; it must not call back into the identifier.
class PortIdentifyObserver {
  public:
    virtual ~PortIdentifyObserver() = default;
    virtual void OnPortIdentified(const PortIdentity& result) = 0;
};

// Identifies handhelds by asking each port for its name with every protocol family in the
// fixed order (new generation, first generation, programmer) until one answers; the
// pass-through interface's port is asked with the OBD family only (that family ignores the port
// number, so asked on a serial port it would answer for the interface instead).
//
// With a product named (Options::productFamily) each port is asked with the product's family
// first. A port silent to its quick question may then be asked one quick name question of each
// other family (Options::explainSilence), to say at once what it holds instead: a handheld of
// another family is refused within a second rather than after the product's described waits.
// Only name questions reach a port this way; nothing that erases or writes. Without a product, the
// family that answered a handheld last time (FamilyMemory) is asked first, then the rest of the
// order; a wrong memory (the handheld now runs another family's firmware) therefore costs one
// unanswered question and is corrected.
//
// Every port is first asked in a quick round: every family it is to be asked with, once each,
// with a reply window that every link we know answers well within (kQuickReplyWindowMs). Once
// every port has had its quick round (and, with a product, its quick explanation), only the
// ports where no family answered are asked again with the described waits and retries (a pause
// and a second try when the name does not come), so a slow handheld is still found.
//
// Ports are identified concurrently, one identification per port at a time, on at most
// `maxThreads` threads that end when the ports are done.
//
//   FamilyMemory memory(FamilyMemory::DefaultPath());
//   PortIdentifier identify(catalogue, {.memory = &memory});
//   identify.Start({"COM3", "COM4"}, &observer);  // returns at once; results reach observer
//   identify.Wait();                              // or Cancel() from any thread, then Wait()
//   for (const PortIdentity& p : identify.Results()) ...
//
// The catalogue is only read, under the identifier's own lock. The run owns one cancel token,
// which every question's device object reads. The destructor cancels and waits for the threads
// to return (a cancel ends a question within one pause); they are never let go, since they use
// the caller's catalogue, memory, trace and observer.
//
// Threads: Start, Wait, Identify and the destructor come from the owner's thread;
// Cancel and Results from any thread.
// Every thread of the program and the order locks are taken in: docs/threads.md.
class PortIdentifier {
  public:
    struct Options {
        unsigned maxThreads = 8;
        FamilyMemory* memory = nullptr;  // none: nothing remembered or learnt
        CTraceLog* trace = nullptr;      // none: the process-wide log
        // The family of the product named or served: every port is asked with it alone,
        // whatever is remembered. None: no product.
        std::optional<ProtocolKind> productFamily = std::nullopt;
        // With a product family: a port silent to its quick question is asked with the other
        // families (quick questions only) to tell what it holds, when the product answered on
        // no port: while it is there, no frame of another protocol reaches any handheld.
        bool explainSilence = false;
        // With a product family: whether ports silent in the quick round are still asked with
        // the described waits when another port answered it there. A run that takes one
        // handheld (kestrix-cli upgrade) needs no slower one besides, and a port holding a
        // handheld of another family would keep it waiting for nothing.
        bool describedWaitsOnceFound = true;
        // The quick round's reply window for each question.
        uint32_t quickReplyWindowMs = kQuickReplyWindowMs;
    };

    // A loader answers a name request within milliseconds; the link adds to that a 1 ms USB
    // frame each way on a CDC port, and on a USB-serial bridge (vcp) the request's and reply's
    // wire time at 115200 baud (about 3 ms) plus its latency timer, which holds a short reply
    // up to 16 ms. A name is thus back within about 20 ms on every link we know; the window
    // gives several times that to a host busy with other ports. A handheld that misses it is
    // asked again with the described waits, so the window costs a slow one time, never its
    // identification.
    static constexpr uint32_t kQuickReplyWindowMs = 100;

    explicit PortIdentifier(CConfigHelper& catalogue);
    PortIdentifier(CConfigHelper& catalogue, Options options);
    ~PortIdentifier();
    PortIdentifier(const PortIdentifier&) = delete;
    PortIdentifier& operator=(const PortIdentifier&) = delete;

    // Starts identifying `ports` (a port named twice is identified once). Ignored while a
    // previous Start has not been waited for.
    void Start(std::vector<std::string> ports, PortIdentifyObserver* observer = nullptr);
    // Waits until every port is reported (true), or `timeoutMs` (negative: no limit).
    bool Wait(int timeoutMs = -1);
    // Breaks off the run started last: ports not yet asked are reported unanswered; the
    // questions running end at their next check. From any thread.
    void Cancel();
    // One entry per port, in the order given to Start (complete once Wait returned true).
    std::vector<PortIdentity> Results() const;

    // Start + Wait.
    std::vector<PortIdentity> Identify(std::vector<std::string> ports,
                                       PortIdentifyObserver* observer = nullptr);

    // The order the serial ports are asked in when nothing is known.
    static const std::vector<ProtocolKind>& SerialOrder();

    struct Shared;

  private:
    // The threads are waited for until they return (see above).
    static constexpr uint32_t kUntilReturned = UINT32_MAX;

    std::shared_ptr<Shared> shared_;
    std::vector<std::unique_ptr<BoundedThread>> threads_;  // the owner's alone
};

}  // namespace kestrix
