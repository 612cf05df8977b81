#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/capture/CaptureFormat.h"
#include "core/device/CaptureTap.h"
#include "core/platform/OwnFolder.h"

namespace kestrix::capture {

// Writes one capture file while devices are driven. The device layer's calls (Event, Bytes,
// from any thread) only copy what they are given into a queue; a thread of the writer's own
// turns the queue into lines (hashing and leaving out image bodies there), so a capture costs
// an exchange a copy and a lock. The queue is bounded: what does not fit is counted and
// recorded as lost rather than ever making a device wait.
// Every thread of the program and the order locks are taken in: docs/threads.md.
//
// Lines are held back until the header is complete (Begin), so that the header, which names
// the product and the file, comes first even though ports are asked before the product is
// known; Finish (or the destructor) writes whatever is left.
class CaptureWriter : public Sink {
  public:
    struct Options {
        bool keepImages = false;
        size_t queueLimitBytes = 32u << 20;
        // The file is made with the first record (a port's event or bytes): a run refused before
        // it touches a port leaves no file behind, and the same command may be given again.
        bool onlyWithRecords = false;
    };

    // Creates `path` for the capture: in a folder of the user's own that nobody else may write,
    // never through a link, 0600, and only when there is no capture there yet. None, with the
    // reason, otherwise. With `onlyWithRecords` the checks are made now and the file later.
    static std::shared_ptr<CaptureWriter> Create(const std::string& path, Options options,
                                                 std::string* error);
    ~CaptureWriter() override;

    // The header as known so far; Begin writes it and lets the records follow.
    void SetHeader(const Header& header);
    Header CurrentHeader() const;
    void Begin();
    // Writes everything queued, then closes the file; false when a write failed.
    bool Finish();

    void Event(uint64_t micros, const std::string& port, PortEvent event, const std::string& family,
               uint32_t baud) override;
    void Bytes(uint64_t micros, const std::string& port, bool toDevice, const uint8_t* data,
               uint32_t length, BodySpan body) override;

    const std::string& Path() const { return path_; }
    // Whether the file was made (with `onlyWithRecords`, not before the first record).
    bool Made() const;

  private:
    // `folder` and `name`: where the file is made later, when `file` is none yet.
    CaptureWriter(std::FILE* file, std::string path, Options options,
                  std::optional<platform::OwnFolder> folder, std::string name);
    // On the writer's thread: the file, made now when it was left for the first record.
    bool MakeFile();
    void Push(Record&& record, size_t size);
    void Run();
    // On the writer's thread: the record's time from the capture's start, its body elided.
    void Prepare(Record& record) const;
    void WriteBatch(std::deque<Record>& batch);
    void Write(const std::string& lines);

    Options options_;
    std::string path_;
    std::optional<platform::OwnFolder> folder_;  // where a file left for later is made
    std::string name_;                           // its name there
    std::FILE* file_;                            // the writer thread's alone once it runs
    bool writeFailed_ = false;                   // the writer thread's alone
    uint64_t start_ = 0;

    mutable std::mutex mutex_;  // everything below; taken alone, never across a write
    std::condition_variable wake_;
    std::deque<Record> queue_;
    size_t queuedBytes_ = 0;
    uint64_t lostRecords_ = 0, lostBytes_ = 0;
    Header header_;
    bool begun_ = false;
    bool finishing_ = false;
    bool failed_ = false;
    bool recorded_ = false;  // a record came (queued or lost)
    bool made_ = false;
    std::thread thread_;
};

}  // namespace kestrix::capture
