#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/workflows/RunResult.h"

namespace kestrix {

// What a run knows of one upgrade attempt when it starts.
struct AttemptFacts {
    std::string product;  // the catalogue's DevName
    int devType = 0;
    std::string port;  // "COM3"; empty until a handheld is found
    std::string filePath;
    uint64_t fileSize = 0;
    std::string fileSha256;
    int updateKind = 0;
};

// How it ended.
struct AttemptEnd {
    RunResult result;
    std::string verdict;  // the exact text the run showed last
    uint64_t bytesWritten = 0;
    std::string port;          // where it ran, when learnt while running
    std::string handheldName;  // the name the handheld reported
};

// The bytes of a `size`-byte image that reached the handheld: all of them once the run is done,
// else the share `done` of `of` its progress showed (blocks written, or a percentage).
inline uint64_t BytesWritten(const RunResult& result, uint64_t size, int64_t done, int64_t of) {
    if (result.IsDone()) return size;
    if (of <= 0 || done <= 0) return 0;
    return size * static_cast<uint64_t>(done < of ? done : of) / static_cast<uint64_t>(of);
}

// Where a run tells of its upgrade attempts, for a record kept beside it (the upgrade
// history). Begin and End are called on a run's worker or owner thread, sometimes with the
// run's lock held: they must return at once and never call back into the run.
class AttemptLog {
  public:
    class Entry {
      public:
        virtual ~Entry() = default;
        // The handheld was found: where, and the name it reported (kept on a record that
        // never gets its end, a program killed meanwhile).
        virtual void Found(const std::string& port, const std::string& handheldName) {
            (void)port;
            (void)handheldName;
        }
        // Where the run stands: the step it has begun and the bytes that reached the handheld so
        // far (kept on a record that never gets its end).
        virtual void Progress(TransferStep step, uint64_t bytesWritten) {
            (void)step;
            (void)bytesWritten;
        }
        virtual void End(const AttemptEnd& end) = 0;
    };
    virtual ~AttemptLog() = default;
    virtual std::unique_ptr<Entry> Begin(const AttemptFacts& facts) = 0;
};

}  // namespace kestrix
