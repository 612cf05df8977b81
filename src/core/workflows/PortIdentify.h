#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/packages/DevTypeInfo.h"

namespace kestrix {

class CConfigHelper;
class CTraceLog;
class FamilyMemory;

// The catalogue model in a name a handheld reports: "RK120|1" is model "RK120" (the suffix of
// two characters is cut when the name holds a '|').
std::string ModelOfReportedName(const std::string& reported);

// What identification learnt about one port.
struct PortIdentity {
    std::string portName;  // "COM<n>", or the pass-through interface's "44543630"
    bool answered = false;
    // The protocol family whose name question was answered (a ProtocolKind). A programmer's
    // loader answers the new-generation question, so this is not always record.USBType.
    uint32_t family = 0;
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
// description's order (new generation, first generation, programmer) until one answers; the
// pass-through interface's port is asked with the OBD family only (that family ignores the port
// number, so asked on a serial port it would answer for the interface instead).
//
// Ports are identified concurrently, one identification per port at a time, on at most
// `maxThreads` threads that end when the ports are done. With a FamilyMemory, the family that
// answered a handheld last time is asked first, then the rest of the order; a wrong memory
// (the handheld now runs another family's firmware) therefore costs one unanswered question
// and is corrected.
//
//   FamilyMemory memory(FamilyMemory::DefaultPath());
//   PortIdentifier identify(catalogue, {.memory = &memory});
//   identify.Start({"COM3", "COM4"}, &observer);  // returns at once; results reach observer
//   identify.Wait();                              // or Cancel() from any thread, then Wait()
//   for (const PortIdentity& p : identify.Results()) ...
//
// The catalogue is only read, under the identifier's own lock. The destructor cancels and waits
// for the threads (a cancel ends a question within one pause).
class PortIdentifier {
public:
    struct Options {
        unsigned maxThreads = 8;
        FamilyMemory* memory = nullptr;  // none: nothing remembered or learnt
        CTraceLog* trace = nullptr;      // none: the process-wide log
        // Asked after the remembered family and before the rest (the product a panel serves);
        // -1 for none.
        int32_t preferredFamily = -1;
    };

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
    std::vector<PortIdentity> Identify(std::vector<std::string> ports, PortIdentifyObserver* observer = nullptr);

    // The order the serial ports are asked in when nothing is known.
    static const std::vector<uint32_t>& SerialOrder();

    struct Shared;

private:
    void Join();

    std::shared_ptr<Shared> shared_;
};

}  // namespace kestrix
