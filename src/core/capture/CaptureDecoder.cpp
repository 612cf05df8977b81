/*
 * Turns a recorded capture of serial traffic into rows: host frames, the replies to them, port
 * events and lost-record notices. Decoder reads the records in order and keeps a PortState for
 * each port. New-generation host bytes are gathered until the header's length makes a whole frame,
 * while first-generation host records are each taken as one frame. Each host frame stays pending
 * until the next frame, a closing port event or the end of the capture, when Settle judges its
 * reply or its silence. Two passes then clear errors the run expects, and Summarize tallies one
 * decode of all ports into an outcome for each port.
 */
#include "core/capture/CaptureDecoder.h"

#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>

#include "core/device/FirstGenProtocol.h"
#include "core/device/NewGenProtocol.h"

namespace kestrix::capture {

namespace {

// snprintf cuts longer output to 159 characters plus the terminator, so a long detail is shortened
// rather than overflowing.
std::string Format(const char* format, auto... args) {
    char text[160];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// Reads the value at at through newgen::Le16, or gives 0 when fewer than two bytes remain, so a
// short frame decodes its missing fields as zero instead of reading past the vector.
uint32_t Le16(const std::vector<uint8_t>& b, size_t at) {
    return at + 2 <= b.size() ? newgen::Le16(&b[at]) : 0;
}
// As Le16, but needs four bytes at at and otherwise gives 0.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return at + 4 <= b.size() ? newgen::Le32(&b[at]) : 0;
}

// These three families use the new-generation frame format; any other family name, the empty one
// included, takes the first-generation path.
bool NewGenFamily(const std::string& family) {
    return family == "newgen" || family == "programmer" || family == "obd";
}

// A command of a family: its name, the upgrade step it belongs to, the status that accepts it
// (first generation; -1 when the reply is data or not examined) and its reply time-out.
struct CommandInfo {
    int command;
    const char* name;
    const char* step;
    int accepted;
    // The table's reply time-out, which TimeoutMs may replace for the programmer and obd families.
    uint32_t timeoutMs;
};

// A byte command lies in 0..255, so 0x100 can never equal f[2] and match a framed command by
// chance.
constexpr int kDataPacket = 0x100;  // a first-generation block's data packet has no command

// Find scans this table in order and returns the first entry whose command matches.
constexpr CommandInfo kFirstGen[] = {
    {firstgen::kCmdReadName, "ReadDevName", "identify", -1, 2000},
    {firstgen::kCmdEnterUpgrade, "EnterUpgradeMode", "upgrade mode", firstgen::kStatusUpgradeMode,
     2000},
    {firstgen::kCmdErase, "EraseFlash", "erase", firstgen::kStatusEraseDone, 5000},
    {firstgen::kCmdBlockHeader, "WriteFlashBlock header", "write", firstgen::kStatusHeaderAccepted,
     2000},
    {kDataPacket, "WriteFlashBlock data", "write", firstgen::kStatusBlockStored, 10000},
    {firstgen::kCmdEndUpgrade, "EndUpgrade", "end", -1, 2000},
    {firstgen::kCmdReadData, "ReadDataBlock", "data", -1, 2000},
    {firstgen::kCmdWriteData, "WriteDataBlock", "data", firstgen::kStatusDataStored, 2000},
};

// Every command here that takes a status reply expects kStatusAccepted; data replies are marked
// -1.
constexpr CommandInfo kNewGen[] = {
    {newgen::kCmdReadIdent, "ReadDevIdent", "identify", -1, 1000},
    {newgen::kCmdReadAuxInfo, "ReadAuxInfo", "identify", -1, 1000},
    {newgen::kCmdReadIdTable, "ReadIdTable", "identify", -1, 1000},
    {newgen::kCmdTimeStamp, "SendTimeStamp", "time stamp", newgen::kStatusAccepted, 1000},
    {newgen::kCmdReadRegions, "ReadRegionTable", "region table", -1, 1000},
    {newgen::kCmdErase, "EraseFlash", "erase", newgen::kStatusAccepted, 80000},
    {newgen::kCmdWriteBlock, "WriteFlashBlock", "write", newgen::kStatusAccepted, 1500},
    {newgen::kCmdCheckImage, "CheckImage", "check", newgen::kStatusAccepted, 3000},
    {newgen::kCmdEndUpgrade, "EndUpgrade", "end", newgen::kStatusAccepted, 1000},
    {newgen::kCmdRestart, "RestartToLoader", "restart", newgen::kStatusAccepted, 200},
    {newgen::kCmdWaitReady, "WaitLoaderReady", "wait for the loader", newgen::kStatusAccepted, 200},
    {newgen::kCmdSwitchToLoader, "SwitchToLoader", "switch to the loader", newgen::kStatusAccepted,
     200},
    {newgen::kCmdSelectRegion, "SelectRegion", "region", newgen::kStatusAccepted, 1000},
    {newgen::kCmdReadData, "ReadDataBlock", "data", -1, 1000},
    {newgen::kCmdWriteData, "WriteDataBlock", "data", newgen::kStatusAccepted, 1000},
};

// Linear search of the family's table; a null result makes the caller mark the frame unknown and
// leaves Settle nothing to judge against.
const CommandInfo* Find(const std::string& family, int command) {
    if (NewGenFamily(family)) {
        for (const auto& c : kNewGen)
            if (c.command == command) return &c;
    } else {
        for (const auto& c : kFirstGen)
            if (c.command == command) return &c;
    }
    return nullptr;
}

// The family's own time-outs where they differ from the table's.
uint32_t TimeoutMs(const std::string& family, const CommandInfo& c) {
    // The programmer family waits 20000 ms for an erase instead of the table's 80000.
    if (family == "programmer" && c.command == newgen::kCmdErase) return 20000;
    if (family == "programmer" && c.command == newgen::kCmdWriteBlock) return 10000;
    // Obd doubles every 1000 ms entry, so ReadDevIdent waits 2000 ms, while erase keeps its 80000
    // ms.
    if (family == "obd" && c.timeoutMs == 1000) return 2000;
    return c.timeoutMs;
}

std::string FirstGenStatus(int status) {
    switch (status) {
        case firstgen::kStatusDataStored:
            return "data block stored";
        case firstgen::kStatusUpgradeMode:
            return "upgrade mode entered";
        case firstgen::kStatusHeaderAccepted:
            return "block header accepted";
        case firstgen::kStatusEraseDone:
            return "erase done";
        case firstgen::kStatusBlockStored:
            return "block data stored";
        case firstgen::kStatusNoData:
            return "no data";
    }
    // Any code outside the listed ones is named but still shown in the reply's detail.
    return "not a status of this loader";
}

std::string NewGenStatus(int status) {
    switch (status) {
        case newgen::kStatusAccepted:
            return "accepted";
        case newgen::kStatusRefused:
            return "refused";
        case newgen::kStatusBadSum:
            return "refused: sum wrong";
        case newgen::kStatusBadAddress:
            return "refused: address not expected";
        case newgen::kStatusBadIndex:
            return "refused: block index out of order";
        case newgen::kStatusBadCheck:
            return "refused: image check differs";
        case newgen::kStatusNotErased:
            return "refused: not erased";
        case newgen::kStatusUnknown:
            return "refused: command not known";
        case newgen::kStatusBadParameter:
            return "refused: parameter malformed";
    }
    // Any unlisted code reads as a plain refusal, since only kStatusAccepted means success.
    return "refused";
}

// What is known of the frame a reply answers.
struct Pending {
    // Index in rows of the host frame this reply answers.
    size_t row = 0;
    // Null for a frame that decoded as unknown; such a frame is never faulted for silence.
    const CommandInfo* info = nullptr;
    std::vector<uint8_t> reply;
    // The frame's send time until its first reply bytes arrive; from then on it holds that arrival
    // time, which the reply row takes as its own.
    uint64_t sent = 0;
    bool answered = false;
};

struct PortState {
    std::string family;
    // Counts this port's host frames, numbering them from 1.
    size_t frames = 0;
    std::vector<uint8_t> tx;  // new generation: host bytes not yet a whole frame
    // Time of the record that began the frame now being assembled.
    uint64_t txStart = 0;
    std::string txElided;  // the SHA-256 of a body elided in the frame being assembled
    std::string lastKey;   // the last frame's bytes, to tell a retry
    // How many times in a row the last frame was sent unchanged.
    int attempt = 1;
    bool hasPending = false;
    Pending pending;
};

// Decodes the whole capture in its constructor and leaves the result in rows; the object is used
// once.
class Decoder {
  public:
    // Order matters: every record is taken first, then each port's still pending frame is settled
    // with now 0 for the capture's end, and only then are probes marked, because answered_ is
    // complete only once every reply has been settled.
    Decoder(const CaptureFile& capture, const std::string& port) : port_(port) {
        for (const Record& r : capture.records) Take(r);
        for (auto& [name, state] : ports_) Settle(state, 0, "the capture ended");
        MarkProbes();
        MarkLoaderWaits();
    }
    // Only appended to, never reordered, so the row indices kept in Pending and in MarkLoaderWaits
    // stay valid.
    std::vector<DecodedRow> rows;

  private:
    // The loader, restarting, answers its readiness question only once it is up: the questions
    // before the one it answered were the run waiting, as it does up to 90 times, not faults.
    void MarkLoaderWaits() {
        // Port to the row indices of its WaitLoaderReady frames not yet followed by a clean reply.
        std::unordered_map<std::string, std::vector<size_t>> waiting;  // port: unanswered asks
        for (size_t i = 0; i < rows.size(); ++i) {
            DecodedRow& row = rows[i];
            if (!NewGenFamily(row.family) || row.command != newgen::kCmdWaitReady) continue;
            std::vector<size_t>& asks = waiting[row.port];
            // Unanswered asks never get a reply row, since Settle pushes none, so consecutive asks
            // pile up here until a clean reply comes.
            if (row.kind == DecodedRow::Kind::HostFrame) {
                asks.push_back(i);
            } else if (row.kind == DecodedRow::Kind::Reply && row.errors.empty()) {
                // Example: asks at rows 10, 12 and 14, then a clean reply: 14 is popped as the
                // answered one and rows 10 and 12 lose their errors. A reply that carries errors
                // leaves the asks as faults.
                if (!asks.empty()) asks.pop_back();  // the one this reply answers
                for (size_t ask : asks) {
                    rows[ask].errors.clear();
                    rows[ask].detail = "no reply yet: the loader was still starting";
                }
                asks.clear();
            }
        }
    }

    // Identification asks a port in each family until one answers: the questions of the
    // families that never answered there, where one did, are probes, not faults.
    void MarkProbes() {
        // Only identification rows on a port where some family answered cleanly are touched; a
        // port where no family answered keeps every error.
        for (DecodedRow& row : rows) {
            if (row.step != "identify" || row.kind == DecodedRow::Kind::Event) continue;
            const auto answered = answered_.find(row.port);
            // Rows of a family that did answer on this port keep their errors.
            if (answered == answered_.end() || answered->second.count(row.family)) continue;
            row.probe = true;
            row.errors.clear();
            if (row.kind == DecodedRow::Kind::HostFrame) {
                std::string families;
                // The families come from a std::set, so they are listed in sorted order, joined by
                // commas.
                for (const std::string& f : answered->second)
                    families += (families.empty() ? "" : ", ") + f;
                row.detail = "a probe of the " + row.family +
                             " family; the handheld here answered as " + families;
            }
        }
    }

    // Dispatches one record: lost notices, port events, device bytes and host bytes each take
    // their own branch.
    void Take(const Record& r) {
        // Lost notices are handled before the port filter and carry no port, so they appear
        // whichever port is asked for.
        if (r.kind == Record::Kind::Lost) {
            DecodedRow row;
            row.kind = DecodedRow::Kind::Event;
            row.micros = r.micros;
            row.name = "lost";
            row.detail = Format("%llu records (%llu bytes) did not fit the capture's queue",
                                static_cast<unsigned long long>(r.lostRecords),
                                static_cast<unsigned long long>(r.lostBytes));
            row.errors.push_back("records lost");
            rows.push_back(row);
            return;
        }
        // An empty port_ keeps every port.
        if (!port_.empty() && r.port != port_) return;
        // Creates the port's state on its first record.
        PortState& state = ports_[r.port];
        if (r.kind == Record::Kind::Event) {
            // An open or arrival leaves the pending frame waiting; any other event settles it,
            // naming the event as what cut it off.
            if (r.event != PortEvent::Open && r.event != PortEvent::Arrival)
                Settle(state, r.micros, std::string("the port's ") + EventName(r.event));
            if (r.event == PortEvent::Open) {
                // The family comes only from open events, so rows before a port's first open have
                // an empty family and decode as first generation.
                state.family = r.family;
                state.tx.clear();
                state.lastKey.clear();  // a frame after an open is a new ask, not a retry
            }
            DecodedRow row;
            row.kind = DecodedRow::Kind::Event;
            row.port = r.port;
            row.micros = r.micros;
            row.family = state.family;
            row.name = EventName(r.event);
            if (r.event == PortEvent::Open)
                row.detail = Format("%s, %u baud 8N1", r.family.c_str(), r.baud);
            if (r.event == PortEvent::HangUp || r.event == PortEvent::Removal)
                row.errors.push_back("the handheld went away");
            rows.push_back(row);
            return;
        }
        // Bytes from the device belong to the pending frame's reply.
        if (!r.toDevice) {
            // No frame is waiting, for instance after an event settled it, so the bytes stand
            // alone as an error row with their raw text.
            if (!state.hasPending) {
                DecodedRow row;
                row.kind = DecodedRow::Kind::Reply;
                row.port = r.port;
                row.micros = r.micros;
                row.family = state.family;
                row.length = static_cast<uint32_t>(r.bytes.size());
                row.name = "unasked";
                row.detail = "bytes no frame asked for";
                row.text = std::string(r.bytes.begin(), r.bytes.end());
                row.errors.push_back("bytes no frame asked for");
                rows.push_back(row);
                return;
            }
            if (!state.pending.answered) {
                state.pending.answered = true;
                // The reply time is from send to the first reply bytes; std::min turns a record
                // earlier than the send into 0 instead of an unsigned wrap. Example: sent at
                // 1,000,000 us, first bytes at 1,250,000 us: 250 ms.
                rows[state.pending.row].replyMs = static_cast<int64_t>(
                    (r.micros - std::min(r.micros, state.pending.sent)) / 1000);
                state.pending.sent = r.micros;
            }
            // Later chunks are appended; the reply is judged whole only when Settle runs.
            state.pending.reply.insert(state.pending.reply.end(), r.bytes.begin(), r.bytes.end());
            return;
        }
        // Host bytes: the body a capture left out stands in as zeros, marked.
        std::vector<uint8_t> bytes = r.bytes;
        // Zeros of the elided length are put back at the body's offset so the frame's offsets and
        // length match what was sent; its sum check is then skipped.
        if (r.bodyElided) bytes.insert(bytes.begin() + r.body.at, r.body.length, uint8_t{0});
        // The retry key uses the captured bytes plus the body's hash, so two frames that differ
        // only in an elided body are still told apart.
        const std::string key = std::string(r.bytes.begin(), r.bytes.end()) + r.bodySha256;
        // First-generation host records are each one frame, with no assembly.
        if (!NewGenFamily(state.family)) {
            HostFrame(state, r.port, r.micros, bytes, key, r.bodyElided);
            return;
        }
        // A new frame is starting, so its time and key begin afresh.
        if (state.tx.empty()) {
            state.txStart = r.micros;
            state.txElided.clear();
        }
        state.tx.insert(state.tx.end(), bytes.begin(), bytes.end());
        // The keys of all chunks of the frame are joined, and this joined string becomes the
        // frame's retry key.
        state.txElided += key;
        if (r.bodyElided) elidedSeen_ = true;
        for (;;) {
            const size_t have = state.tx.size();
            // Waits for at least five bytes before trying to read a header.
            if (have < 5) break;
            // With the AA 55 00 header the frame's size is the header's length field plus
            // kFrameOverhead; without it the whole buffer is taken as one frame, which
            // DescribeNewGen then reports as unknown.
            const size_t whole =
                (state.tx[0] == 0xAA && state.tx[1] == 0x55 && state.tx[2] == 0x00)
                    ? Le16(state.tx, newgen::kLengthOffset) + newgen::kFrameOverhead
                    : have;
            if (have < whole) break;
            std::vector<uint8_t> frame(state.tx.begin(), state.tx.begin() + whole);
            state.tx.erase(state.tx.begin(), state.tx.begin() + whole);
            // A record may end one frame and begin the next, so the loop keeps cutting frames
            // while whole ones remain.
            HostFrame(state, r.port, state.txStart, frame, state.txElided, r.bodyElided);
            // Leftover bytes belong to a frame begun in this record, so its start time is this
            // record's.
            state.txStart = r.micros;
            state.txElided.clear();
        }
    }

    void HostFrame(PortState& state, const std::string& port, uint64_t micros,
                   const std::vector<uint8_t>& frame, const std::string& key, bool elided) {
        // The previous frame is settled first, so its reply row lands before this frame's row.
        Settle(state, micros, {});
        DecodedRow row;
        row.kind = DecodedRow::Kind::HostFrame;
        row.port = port;
        row.micros = micros;
        row.family = state.family;
        row.frame = ++state.frames;
        row.length = static_cast<uint32_t>(frame.size());
        // A frame equal to the one before it counts as a retry: the same frame sent three times
        // gives attempts 1, 2 and 3.
        row.attempt = key == state.lastKey ? state.attempt + 1 : 1;
        state.attempt = row.attempt;
        state.lastKey = key;
        const CommandInfo* info = nullptr;
        if (NewGenFamily(state.family))
            info = DescribeNewGen(state.family, frame, row, elided);
        else
            info = DescribeFirstGen(frame, row, elided);
        state.hasPending = true;
        // rows.size() before the push is the index this row is about to take.
        state.pending = Pending{rows.size(), info, {}, micros, false};
        rows.push_back(row);
    }

    const CommandInfo* DescribeFirstGen(const std::vector<uint8_t>& f, DecodedRow& row,
                                        bool elided) {
        // Only a frame starting AA 55 has a command at byte 2; anything else is taken as a block's
        // data packet.
        const bool framed = f.size() >= 3 && f[0] == 0xAA && f[1] == 0x55;
        const int command = framed ? f[2] : kDataPacket;
        const CommandInfo* info = Find("firstgen", command);
        // A data packet needs at least one byte ahead of its trailer, otherwise it is unknown.
        if (!info || (!framed && f.size() < firstgen::kPacketTrailer + 1)) {
            row.unknown = true;
            row.name = "unknown";
            row.detail = Format("%zu bytes", f.size());
            return nullptr;
        }
        row.command = command;
        row.name = info->name;
        row.step = info->step;
        // Each detail is formatted only when the frame is long enough to hold its fields.
        if (command == firstgen::kCmdEnterUpgrade && f.size() >= 8)
            row.detail =
                Format("unlock pattern %02x %02x %02x %02x %02x", f[3], f[4], f[5], f[6], f[7]);
        else if (command == firstgen::kCmdErase && f.size() >= 9)
            row.detail = Format("address 0x%08x, %u sectors", Le32(f, 3), f[7]);
        else if (command == firstgen::kCmdBlockHeader && f.size() >= 10)
            row.detail = Format("address 0x%08x, packet %u bytes", Le32(f, 3), Le16(f, 7));
        else if (command == kDataPacket) {
            // n is the data length ahead of the trailer, which holds the 32-bit sum at its start
            // and the block number four bytes in.
            const size_t n = f.size() - firstgen::kPacketTrailer;
            row.detail = Format("block %u, %zu bytes, sum 0x%08x%s", Le16(f, n + 4), n, Le32(f, n),
                                elided ? ", image body elided" : "");
        }
        return info;
    }

    const CommandInfo* DescribeNewGen(const std::string& family, const std::vector<uint8_t>& f,
                                      DecodedRow& row, bool elided) {
        using namespace newgen;
        // Anything shorter than the overhead plus a command byte, or lacking the AA 55 00 header,
        // is not decoded.
        if (f.size() < kFrameOverhead + 1 || f[0] != 0xAA || f[1] != 0x55 || f[2] != 0x00) {
            row.unknown = true;
            row.name = "unknown";
            row.detail = Format("%zu bytes, not a frame of this loader", f.size());
            return nullptr;
        }
        // n is the payload length from the header; the payload starts with the command byte.
        const size_t n = Le16(f, kLengthOffset);
        const uint8_t* p = &f[kPayloadOffset];
        const int command = p[0];
        const CommandInfo* info = Find(family, command);
        if (!info) {
            row.unknown = true;
            row.name = "unknown";
            row.detail = Format("command 0x%02x, %zu bytes", command, f.size());
            return nullptr;
        }
        row.command = command;
        row.name = info->name;
        row.step = info->step;
        // The sum is not checked on a frame with an elided body, since its body was rebuilt as
        // zeros.
        if (FrameSum(p, n) != Le32(f, kPayloadOffset + n) && !elided)
            row.errors.push_back("the frame's sum is wrong");
        switch (command) {
            case kCmdErase:
            case kCmdEndUpgrade:
                row.detail = Format("region base 0x%08x", Le32(f, kPayloadOffset + 1));
                break;
            case kCmdWriteBlock:
                // A write's payload is the command byte, a block header with the address at offset
                // 1 and the block index at offset 5, the data, then a block sum of kBlockSumSize
                // bytes; the data length is what remains.
                if (n >= 1 + kBlockHeader + kBlockSumSize)
                    row.detail = Format("address 0x%08x, block %u, %zu bytes, sum 0x%04x%s",
                                        Le32(f, kPayloadOffset + 1), Le16(f, kPayloadOffset + 5),
                                        n - 1 - kBlockHeader - kBlockSumSize,
                                        Le16(f, kPayloadOffset + n - kBlockSumSize),
                                        elided ? ", image body elided" : "");
                break;
            case kCmdCheckImage:
                if (n >= 9)
                    row.detail = Format("region tag %02x %02x %02x %02x, check value 0x%08x", p[1],
                                        p[2], p[3], p[4], Le32(f, kPayloadOffset + 5));
                break;
            case kCmdRestart:
                row.detail = Format("after %u ms", Le32(f, kPayloadOffset + 1));
                break;
            case kCmdTimeStamp:
                // The time stamp's text is the payload after the command byte.
                row.text = std::string(p + 1, p + n);
                row.detail = "time stamp";
                break;
            case kCmdSelectRegion:
                if (n >= 2) row.detail = Format("region %u", p[1]);
                break;
        }
        return info;
    }

    // The frame before has had all the answer it gets: its reply is judged (or its silence).
    void Settle(PortState& state, uint64_t now, const std::string& ended) {
        if (!state.hasPending) return;
        state.hasPending = false;
        Pending& p = state.pending;
        DecodedRow& host = rows[p.row];
        if (!p.answered) {
            // An unknown frame's silence is not faulted.
            if (!p.info) return;
            // The first generation's loader may leave the end unanswered: the run reads what
            // comes and examines none of it, so the upgrade stands.
            if (!NewGenFamily(state.family) && p.info->command == firstgen::kCmdEndUpgrade) {
                host.detail = "no reply, which the run accepts: the end's reply is not examined";
                return;
            }
            const uint32_t timeout = TimeoutMs(state.family, *p.info);
            // now 0 marks the capture's end, where no wait time can be measured.
            if (now == 0)
                host.errors.push_back("no reply before " + ended);
            else if ((now - host.micros) / 1000 + 50 >= timeout)
                host.errors.push_back(
                    Format("no reply: silence ran into the %u ms time-out", timeout));
            else
                host.errors.push_back(ended.empty() ? Format("no reply within %llu ms",
                                                             static_cast<unsigned long long>(
                                                                 (now - host.micros) / 1000))
                                                    : "no reply before " + ended);
            return;
        }
        DecodedRow row;
        row.kind = DecodedRow::Kind::Reply;
        row.port = host.port;
        row.micros = p.sent;
        row.family = state.family;
        row.frame = host.frame;
        row.command = host.command;
        row.step = host.step;
        row.length = static_cast<uint32_t>(p.reply.size());
        if (NewGenFamily(state.family))
            JudgeNewGen(state.family, p, row);
        else
            JudgeFirstGen(p, row);
        // A clean reply records its family as one this port answers to; MarkProbes relies on this
        // set.
        if (row.errors.empty() && !row.family.empty()) answered_[row.port].insert(row.family);
        rows.push_back(row);
    }

    void JudgeFirstGen(const Pending& p, DecodedRow& row) {
        const std::vector<uint8_t>& b = p.reply;
        // A status reply starts B4 96 and carries its status in byte 2.
        const bool status = b.size() >= 3 && b[0] == 0xB4 && b[1] == 0x96;
        // The name reply is kept as text whatever its shape.
        if (p.info && p.info->command == firstgen::kCmdReadName) {
            row.name = "name";
            row.text = std::string(b.begin(), b.end());
            return;
        }
        if (!status) {
            row.name = "data";
            row.detail = Format("%zu bytes", b.size());
            // Data where a status was due is an error; data answering an unknown frame is marked
            // unknown; commands marked -1 take data without complaint.
            if (p.info && p.info->accepted >= 0) {
                row.errors.push_back("not a status reply");
            } else if (!p.info) {
                row.unknown = true;
            }
            return;
        }
        // The end of an upgrade is answered, but nobody reads what.
        row.name = p.info && p.info->command == firstgen::kCmdEndUpgrade ? "status, not examined"
                                                                         : FirstGenStatus(b[2]);
        row.detail = Format("status 0x%02x", b[2]);
        if (!p.info) return;
        if (p.info->accepted >= 0 && b[2] != p.info->accepted)
            row.errors.push_back(Format("unexpected status 0x%02x (%s) where 0x%02x (%s) was due",
                                        b[2], FirstGenStatus(b[2]).c_str(), p.info->accepted,
                                        FirstGenStatus(p.info->accepted).c_str()));
        // WriteDataBlock is spared the length check; every other status-checked command must have
        // exactly kStatusReplyLength bytes.
        if (p.info->accepted >= 0 && p.info->command != firstgen::kCmdWriteData &&
            b.size() != static_cast<size_t>(firstgen::kStatusReplyLength))
            row.errors.push_back(Format("wrong-length reply: %zu bytes where a status reply has %d",
                                        b.size(), firstgen::kStatusReplyLength));
    }

    void JudgeNewGen(const std::string& family, const Pending& p, DecodedRow& row) {
        using namespace newgen;
        const std::vector<uint8_t>& b = p.reply;
        // Seven bytes are the least this decoder reads a status and an echo from.
        if (b.size() < 7 || b[0] != 0xAA || b[1] != 0x55 || b[2] != 0x00) {
            row.name = "not a frame";
            row.detail = Format("%zu bytes", b.size());
            row.errors.push_back("the reply is not a frame of this loader");
            return;
        }
        // The size the reply's header declares, compared below with the size that arrived.
        const size_t whole = Le16(b, kLengthOffset) + kFrameOverhead;
        const int status = b[kPayloadOffset];
        // The reply's echo of the command it answers, checked against the pending frame's command.
        const int echo = b[kEchoOffset];
        row.name = NewGenStatus(status);
        row.detail = Format("status 0x%02x, answers 0x%02x", status, echo);
        if (b.size() != whole)
            row.errors.push_back(
                Format("wrong-length reply: %zu bytes where its header says %zu", b.size(), whole));
        if (p.info && echo != p.info->command)
            row.errors.push_back(
                Format("answers command 0x%02x, not 0x%02x", echo, p.info->command));
        // A reply to an unknown frame is judged only on its shape.
        if (!p.info) return;
        // A reply longer than kAckLength is a data reply and its status is not judged.
        if (b.size() > kAckLength && whole > kAckLength) {
            row.name = "data";
            const size_t n = whole - kReplyOverhead;
            row.detail = Format("%zu bytes of data", n);
            if (p.info->command == kCmdReadIdent || p.info->command == kCmdReadIdTable)
                row.text = std::string(b.begin() + kDataOffset,
                                       b.begin() + std::min(b.size(), kDataOffset + n));
            if (p.info->command == kCmdReadRegions && b.size() > kRegionDataOffset + 4)
                row.detail += Format(", %u regions, the first at 0x%08x", b[kDataOffset],
                                     Le32(b, kRegionDataOffset));
            return;
        }
        if (status == kStatusAccepted) return;
        // For the programmer family, status 17 to CheckImage is taken as the image already being
        // present, not an error.
        if (family == "programmer" && p.info->command == kCmdCheckImage && status == 17) {
            row.name = "holds this image already";
            return;
        }
        row.errors.push_back(
            Format("unexpected status 0x%02x (%s)", status, NewGenStatus(status).c_str()));
    }

    // The one port to decode, or empty for every port.
    std::string port_;
    std::map<std::string, PortState> ports_;
    // Filled by Settle and read by MarkProbes once all replies are judged.
    std::unordered_map<std::string, std::set<std::string>> answered_;  // port: its families
    bool elidedSeen_ = false;
};

}  // namespace

// port limits the rows to one port, apart from lost notices; Summarize calls it with one argument
// and so relies on the header's default.
std::vector<DecodedRow> Decode(const CaptureFile& capture, const std::string& port) {
    Decoder decoder(capture, port);
    return std::move(decoder.rows);
}

std::vector<PortSummary> Summarize(const CaptureFile& capture) {
    // One decode of every port, each row to its port's tally: the capture is read once, however
    // many ports it holds.
    struct Tally {
        PortSummary s;
        bool pulled = false, ended = false, named = false;
        std::string lastStep;
        // Each step's last frame decides it: a retry that was answered mends the try before.
        std::vector<std::pair<std::string, std::string>> steps;  // step, its last frame's error
        // Steps keep their first-seen order, which decides which failing step is reported.
        std::string& StepOf(const std::string& step) {
            for (auto& [name, error] : steps)
                if (name == step) return error;
            steps.emplace_back(step, std::string());
            return steps.back().second;
        }
    };
    std::vector<Tally> tallies;
    std::unordered_map<std::string, size_t> index;
    // Each port of the capture gets a tally in the order Ports() gives.
    for (const std::string& port : capture.Ports()) {
        index.emplace(port, tallies.size());
        tallies.emplace_back().s.port = port;
    }
    // A loss is no port's: every port's count shows it.
    size_t lost = 0;
    for (const DecodedRow& row : Decode(capture)) {
        const auto at = index.find(row.port);
        // Rows whose port is not among the capture's ports, as with lost notices, which carry
        // none, add to every port's error count if they hold errors.
        if (at == index.end()) {
            if (!row.errors.empty()) ++lost;
            continue;
        }
        Tally& t = tallies[at->second];
        if (!row.errors.empty()) ++t.s.errors;
        if (row.kind == DecodedRow::Kind::Event) {
            if (row.name == "open") t.s.family = row.family;
            if (row.name == "hangup" || row.name == "removal") t.pulled = true;
            continue;
        }
        if (row.step.empty()) continue;
        if (row.kind == DecodedRow::Kind::HostFrame) {
            ++t.s.frames;
            t.lastStep = row.step;
            if (row.step == "end") t.ended = true;
            // Each host frame overwrites its step's entry with its own first error or clears it.
            // Example: a write frame that timed out and then a retry answered cleanly leave the
            // write step clean.
            t.StepOf(row.step) = row.errors.empty() ? "" : row.errors.front();
        } else {
            if (row.step == "identify" && row.errors.empty() && !row.probe) t.named = true;
            // A faulty reply then marks the step with its own error, after its frame has set the
            // entry.
            if (!row.errors.empty()) t.StepOf(row.step) = row.errors.front();
        }
    }
    std::vector<PortSummary> out;
    out.reserve(tallies.size());
    for (Tally& t : tallies) {
        PortSummary& s = t.s;
        s.errors += lost;
        std::string failedStep, failure;
        // Identification errors never fail a port; the first failing step in first-seen order is
        // the one reported.
        for (const auto& [step, error] : t.steps)
            if (step != "identify" && !error.empty() && failedStep.empty()) {
                failedStep = step;
                failure = error;
            }
        // Precedence: a pulled handheld wins over a failed step, then a run that sent its end,
        // then one stopped at identification, else cut short.
        if (t.pulled) {
            s.outcome = "pulled";
            s.stoppedAt = "step " + t.lastStep + ": the handheld went away";
        } else if (!failedStep.empty()) {
            s.outcome = "failed";
            s.stoppedAt = "step " + failedStep + ": " + failure;
        } else if (t.ended) {
            s.outcome = "done";
            s.stoppedAt = "step " + t.lastStep;
        } else if (t.lastStep == "identify" || t.lastStep.empty()) {
            s.outcome = t.named ? "identified" : "silent";
            // A port with no step-bearing frame is silent, not identified, since only a clean
            // identify reply sets named.
            s.stoppedAt = t.lastStep.empty() ? "no frame" : "step identify";
        } else {
            s.outcome = "cut short";
            s.stoppedAt = "step " + t.lastStep;
        }
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace kestrix::capture
