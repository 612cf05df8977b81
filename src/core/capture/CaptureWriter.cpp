/*
 * Writes a capture file from a background thread. Event and Bytes build Records that Push queues
 * under mutex_, and Run, started by the constructor, wakes to write the header and then each
 * queued batch. Records are held back until Begin, or until the queue is half full, so the header
 * set by SetHeader goes out first. Past the queue limit, records are only counted, then reported
 * by a lost line. Finish, also called by the destructor, stops the thread and closes the file, and
 * reports whether every write succeeded.
 */
#include "core/capture/CaptureWriter.h"

#include <filesystem>

#include "core/packages/Sha256.h"
#include "core/platform/OwnFolder.h"

namespace kestrix::capture {

std::shared_ptr<CaptureWriter> CaptureWriter::Create(const std::string& path, Options options,
                                                     std::string* error) {
    // Only '/' separates the name here: the folder part keeps its trailing slash, and a bare name
    // means the current folder.
    const size_t cut = path.find_last_of('/');
    const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    // The folder is checked as a whole path, from the root: a relative one is made absolute.
    std::error_code ec;
    const std::string folderPath =
        std::filesystem::absolute(cut == std::string::npos ? "." : path.substr(0, cut + 1), ec)
            .lexically_normal()
            .string();
    std::string why;
    if (name.empty() || name == "." || name == "..") {
        if (error) *error = path + ": names no file";
        return nullptr;
    }
    auto folder =
        platform::OwnFolder::Open(folderPath, platform::OwnFolder::Rule::Own, false, &why);
    if (!folder) {
        if (error) *error = path + ": " + why;
        return nullptr;
    }
    std::FILE* file = nullptr;
    // Without onlyWithRecords the file is opened now. With it, the file is opened now only if it
    // already exists, so one that already holds a capture is refused at once instead of later.
    if (!options.onlyWithRecords || folder->Has(name)) {
        file = folder->Append(name, &why);
        if (!file) {
            if (error) *error = path + ": " + why;
            return nullptr;
        }
        // Two runs in one file could not be told apart.
        if (std::fseek(file, 0, SEEK_END) != 0 || std::ftell(file) != 0) {
            std::fclose(file);
            if (error) *error = path + ": holds a capture already; name another file";
            return nullptr;
        }
    }
    // With the file open, the folder handle is no longer needed; otherwise it is kept for
    // MakeFile.
    if (file) folder.reset();
    return std::shared_ptr<CaptureWriter>(
        new CaptureWriter(file, path, options, std::move(folder), name));
}

CaptureWriter::CaptureWriter(std::FILE* file, std::string path, Options options,
                             std::optional<platform::OwnFolder> folder, std::string name)
    : options_(options),
      path_(std::move(path)),
      folder_(std::move(folder)),
      name_(std::move(name)),
      file_(file),
      start_(Now()) {
    header_.imagesKept = options_.keepImages;
    // True from the start only when the file was opened in Create; Run sets it after MakeFile
    // otherwise.
    made_ = file_ != nullptr;
    // Started last, after every member the thread reads has been set.
    thread_ = std::thread([this] { Run(); });
}

// Called by Run without the lock held. It opens the file on first need and refuses one that is no
// longer empty. The folder is dropped either way, so a second call returns false.
bool CaptureWriter::MakeFile() {
    if (file_) return true;
    if (!folder_) return false;
    std::string why;
    file_ = folder_->Append(name_, &why);
    // Another capture made under the name since the run began is not written into.
    if (file_ && (std::fseek(file_, 0, SEEK_END) != 0 || std::ftell(file_) != 0)) {
        std::fclose(file_);
        file_ = nullptr;
    }
    folder_.reset();
    return file_ != nullptr;
}

bool CaptureWriter::Made() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_;
}

CaptureWriter::~CaptureWriter() {
    Finish();
}

// imagesKept follows the writer's options, whatever the caller's header says, so the header always
// matches what Prepare does to bodies.
void CaptureWriter::SetHeader(const Header& header) {
    std::lock_guard<std::mutex> lock(mutex_);
    header_ = header;
    header_.imagesKept = options_.keepImages;
}

Header CaptureWriter::CurrentHeader() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return header_;
}

void CaptureWriter::Begin() {
    std::lock_guard<std::mutex> lock(mutex_);
    begun_ = true;
    wake_.notify_one();
}

// Sets finishing_ and joins, so Run writes everything queued before the file is closed. A second
// call finds the thread already joined and file_ null, and returns the same result.
bool CaptureWriter::Finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finishing_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) {
        if (std::fclose(file_) != 0) failed_ = true;
        file_ = nullptr;
    }
    return !failed_;
}

void CaptureWriter::Push(Record&& record, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A file that could not be made takes nothing more.
    if (finishing_ || (failed_ && !made_)) return;
    recorded_ = true;
    // Over the limit, the record is dropped and only counted: a 2048-byte read adds 1 to
    // lostRecords_ and 2112 to lostBytes_.
    if (queuedBytes_ + size > options_.queueLimitBytes) {
        ++lostRecords_;
        lostBytes_ += size;
        return;
    }
    queuedBytes_ += size;
    queue_.push_back(std::move(record));
    // Held back until the header is known, unless the queue fills: then the header goes out
    // with what is known rather than records being lost.
    if (begun_ || queuedBytes_ > options_.queueLimitBytes / 2) {
        begun_ = true;
        wake_.notify_one();
    }
}

void CaptureWriter::Event(uint64_t micros, const std::string& port, PortEvent event,
                          const std::string& family, uint32_t baud) {
    Record r;
    r.kind = Record::Kind::Event;
    r.micros = micros;
    r.port = port;
    r.event = event;
    r.family = family;
    r.baud = baud;
    // An event counts a fixed 64 bytes against the queue limit; Bytes adds its length to the same
    // 64.
    Push(std::move(r), 64);
}

void CaptureWriter::Bytes(uint64_t micros, const std::string& port, bool toDevice,
                          const uint8_t* data, uint32_t length, BodySpan body) {
    Record r;
    r.kind = Record::Kind::Bytes;
    r.micros = micros;
    r.port = port;
    r.toDevice = toDevice;
    // Copied, because the caller's buffer is only read during this call.
    r.bytes.assign(data, data + length);
    r.body = body;
    Push(std::move(r), 64 + length);
}

void CaptureWriter::Prepare(Record& r) const {
    // Times become relative to start_, the writer's creation; a stamp from before it is clamped to
    // 0.
    r.micros = r.micros >= start_ ? r.micros - start_ : 0;
    if (r.kind == Record::Kind::Bytes && r.body.length > 0 && !options_.keepImages) {
        // The image is the maker's: only its length and hash leave the PC.
        const auto first = r.bytes.begin() + r.body.at;
        const auto last = first + r.body.length;
        r.bodySha256 = Sha256::HexOf({&*first, r.body.length});
        r.bodyElided = true;
        r.bytes.erase(first, last);
    }
}

void CaptureWriter::Write(const std::string& lines) {
    // A short write is only noted here; Run turns it into failed_ after the flush.
    if (std::fwrite(lines.data(), 1, lines.size(), file_) != lines.size()) writeFailed_ = true;
}

void CaptureWriter::WriteBatch(std::deque<Record>& batch) {
    // The bytes of one port in a row share lines; an event or another port ends the run.
    std::vector<Record> run;
    // Writes the collected run of one port as io lines and empties it.
    auto flush = [&] {
        if (!run.empty()) Write(BytesLines(run));
        run.clear();
    };
    for (Record& r : batch) {
        Prepare(r);
        if (r.kind != Record::Kind::Bytes) {
            // An event or a lost record ends the current run first, so lines stay in time order.
            flush();
            Write(RecordLine(r) + "\n");
            continue;
        }
        // A different port also ends the run, since every io line has one port.
        if (!run.empty() && run.back().port != r.port) flush();
        run.push_back(std::move(r));
    }
    flush();
}

void CaptureWriter::Run() {
    bool headerWritten = false;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Woken by Finish, or by records once Begin (or a half-full queue) has set begun_; records
        // that arrive before that simply wait.
        wake_.wait(lock, [this] { return finishing_ || (begun_ && !queue_.empty()); });
        // A run that never touched a port, with the file left for the first record: none.
        if (!file_ && !recorded_ && finishing_) return;
        if (!headerWritten) {
            // The header is copied under the lock. The file is made and written without it, so
            // Push is never blocked by the disk.
            const std::string line = HeaderLine(header_) + "\n";
            lock.unlock();
            const bool made = MakeFile();
            const bool ok = made && std::fwrite(line.data(), 1, line.size(), file_) == line.size();
            lock.lock();
            made_ = made;
            if (!ok) failed_ = true;
            // Without a file nothing more can be written: the run goes on, the capture failed.
            if (!made) return;
            headerWritten = true;
        }
        std::deque<Record> batch;
        // Takes the whole queue at once and resets its byte count, so producers fill a fresh queue
        // while this batch is written.
        batch.swap(queue_);
        queuedBytes_ = 0;
        Record lost;
        const bool anyLost = lostRecords_ > 0;
        if (anyLost) {
            lost.kind = Record::Kind::Lost;
            // Stamped at the time it is written, then made relative to start_ by Prepare like
            // every other record.
            lost.micros = Now();
            lost.lostRecords = lostRecords_;
            lost.lostBytes = lostBytes_;
            lostRecords_ = lostBytes_ = 0;
        }
        // Captured before unlocking; once finishing_ is set Push refuses records, so nothing can
        // join the queue after this batch.
        const bool last = finishing_;
        lock.unlock();
        WriteBatch(batch);
        if (anyLost) {
            Prepare(lost);
            Write(RecordLine(lost) + "\n");
        }
        const bool flushed = std::fflush(file_) == 0;
        lock.lock();
        if (!flushed || writeFailed_) failed_ = true;
        // On the last pass the queue is empty, because Push stopped taking records once finishing_
        // was set.
        if (last && queue_.empty()) return;
    }
}

}  // namespace kestrix::capture
