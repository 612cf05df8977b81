/*
 * Tests the update-file loader, which judges a firmware image against a product record under one
 * of several rule sets. For first-generation products it checks and strips a five-byte
 * complemented model header, and for the others it tests the product's name against a device list
 * in a 64-byte trailer. It also picks the update kind from the file name, and for some programmers
 * it asks the programmer for its name through a callback. The disk readers apply size limits and
 * the wrapper checks before they read a body, and they write trace records only when given a log.
 * The list files bin.ini and aut.ini are parsed into image names. Files are built with
 * MakeUpdateFile and MakeModelHeader.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ProcessIo.h"
#include "TempDir.h"
#include "core/packages/Sha256.h"
#include "core/packages/TextRules.h"
#include "core/packages/UpdateFile.h"
#include "core/shell/TraceLog.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Takes the text's bytes without any terminating zero.
Bytes B(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Only the number, the name and the protocol are set; every other field keeps its default.
DevTypeInfo Product(int32_t devType, std::string devName, ProtocolKind usbType) {
    DevTypeInfo info;
    info.DevType = devType;
    info.DevName = std::move(devName);
    info.USBType = usbType;
    return info;
}
// As the catalogue gives it: any number.
DevTypeInfo Product(int32_t devType, std::string devName, int32_t usbType) {
    // The cast keeps any integer, including 4, -1 and 100, which have no protocol and are tested
    // below.
    return Product(devType, std::move(devName), static_cast<ProtocolKind>(usbType));
}

// A file with `body` and a trailer whose 16 list bytes are `list` (zero-filled).
Bytes WithTrailer(std::string_view body, std::string_view list) {
    // Product 15 has USBType 1, which is NewGeneration, so no model header is written. With an
    // empty body the file is just the 64-byte trailer, and its list starts at byte 0.
    return MakeUpdateFile(Product(15, "", 1), B(body), list);
}

// n must not exceed the size, since no bounds are checked.
Bytes Prefix(const Bytes& b, size_t n) {
    return Bytes(b.begin(), b.begin() + n);
}
Bytes Suffix(const Bytes& b, size_t n) {
    return Bytes(b.end() - n, b.end());
}

// `a` is taken by value so it can be extended and returned.
Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The path matters because the update kind can come from the file name. The default kind 0 stands
// for the button's own kind.
UpdateLoadResult Load(const Bytes& file, const DevTypeInfo& product,
                      UpdateLoadRules rules = UpdateLoadRules::BatchOrMultiPortRun(),
                      std::string_view path = "/fw/update.bin", int updateKind = 0) {
    UpdateLoadRequest request;
    request.product = product;
    request.updateKind = updateKind;
    return LoadUpdateImage(file, path, request, rules);
}

// The header holds the name's bytes complemented. A match strips the five header bytes, is
// case-sensitive, and cannot hold a six-character name. Under these rules an empty file loads as
// an empty image, while one to four bytes give ShortImage.
TEST(UpdateFile, ModelHeaderOfFirstGenerationFiles) {
    const auto header = [](std::string_view name) {
        const auto h = MakeModelHeader(name);
        return Bytes(h.begin(), h.end());
    };
    // A header whose second complemented byte is zero spells one character.
    const Bytes shortName = {static_cast<uint8_t>(~'R'), 0xFF, static_cast<uint8_t>(~'K'),
                             static_cast<uint8_t>(~'1'), static_cast<uint8_t>(~'1')};
    struct Case {
        const char* what;
        Bytes file;
        std::string devName;
        UpdateLoadError error;
        Bytes image;
    };
    const Case cases[] = {
        {"matching header", Concat(header("RK110"), B("BODY")), "RK110", UpdateLoadError::None,
         B("BODY")},
        {"name shorter than 5", Concat(header("RK1"), B("xy")), "RK1", UpdateLoadError::None,
         B("xy")},
        {"header only", header("RK110"), "RK110", UpdateLoadError::None, {}},
        {"case differs",
         Concat(header("RK110"), B("BODY")),
         "rk110",
         UpdateLoadError::ModelHeaderMismatch,
         {}},
        {"other product",
         Concat(header("RK120"), B("BODY")),
         "RK110",
         UpdateLoadError::ModelHeaderMismatch,
         {}},
        {"six-character name",
         Concat(header("RK110X"), B("BODY")),
         "RK110X",
         UpdateLoadError::ModelHeaderMismatch,
         {}},
        {"one-character header", Concat(shortName, B("b")), "R", UpdateLoadError::None, B("b")},
        {"one-character header, longer name",
         Concat(shortName, B("b")),
         "RK",
         UpdateLoadError::ModelHeaderMismatch,
         {}},
        {"not complemented", B("RK110BODY"), "RK110", UpdateLoadError::ModelHeaderMismatch, {}},
        {"1 byte", B("a"), "RK110", UpdateLoadError::ShortImage, {}},
        {"4 bytes", Prefix(header("RK110"), 4), "RK110", UpdateLoadError::ShortImage, {}},
        {"empty file", {}, "RK110", UpdateLoadError::None, {}},
    };
    for (const Case& c : cases) {
        // A rule set built field by field is run next to the batch rules, and both must give the
        // same verdicts.
        for (const UpdateLoadRules& rules :
             {UpdateLoadRules::BatchOrMultiPortRun(), UpdateLoadRules{nullptr, true, false}}) {
            const UpdateLoadResult r =
                Load(c.file, Product(1, c.devName, 0), rules, "/fw/manager.bin", 1);
            EXPECT_EQ(r.error, c.error) << c.what;
            EXPECT_EQ(r.image, c.image) << c.what;
            if (r.ok()) {
                // For example, "matching header" is 5 + 4 = 9 bytes, so the length is 4. A file of
                // fewer than five bytes gives length 0.
                EXPECT_EQ(r.length(),
                          static_cast<int32_t>(c.file.size() >= 5 ? c.file.size() - 5 : 0))
                    << c.what;
                EXPECT_EQ(r.updateKind, 1) << "first-generation files keep the button's kind";
            }
        }
    }
}

// The check run before the multi-port dialog opens is stricter. An empty file gives EmptyFile
// instead of None, and a 3-byte header gives ShortModelHeader instead of ShortImage. A full header
// with no body passes both.
TEST(UpdateFile, MultiPortCheckIsStricter) {
    const DevTypeInfo rk110 = Product(1, "RK110", 0);
    const auto header = MakeModelHeader("RK110");
    struct Case {
        Bytes file;
        UpdateLoadError run;    // the batch loader and the multi-port run
        UpdateLoadError check;  // the check before the multi-port dialog opens
    };
    const Case cases[] = {
        {{}, UpdateLoadError::None, UpdateLoadError::EmptyFile},
        {Prefix(Bytes(header.begin(), header.end()), 3), UpdateLoadError::ShortImage,
         UpdateLoadError::ShortModelHeader},
        {Bytes(header.begin(), header.end()), UpdateLoadError::None, UpdateLoadError::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Load(c.file, rk110).error, c.run);
        EXPECT_EQ(Load(c.file, rk110, UpdateLoadRules::MultiPortCheck()).error, c.check);
    }
}

// Entries are split at '|' and compared with the product's name while ignoring case. A whole entry
// must match, so RK140 does not accept RK14. A list naming PQ370 or PQ380 (case-sensitive) also
// accepts PQ340, and PQ390 accepts Tire-X and ZVMS2. An empty list has no entries, "|" holds one
// empty entry, and "A|" holds only "A", so only the middle two of those accept an empty name.
TEST(UpdateFile, DeviceListRules) {
    struct Case {
        std::string list;
        std::string devName;
        bool accepted;
    };
    const Case cases[] = {
        {"PQ370|PQ380", "PQ380", true},
        {"PQ370|PQ380", "pq380", true},  // equality ignores case
        {"PQ370|PQ380", "PQ340", true},  // tyre-tool prefix rule
        {"PQ370|PQ380", "RK120", false},
        {"PQ390", "Tire-X", true},
        {"PQ390", "ZVMS2", true},
        {"PQ390", "tire-x", false},  // the prefixes are case-sensitive
        {"pq370", "PQ340", false},   // and so are the entries of that rule
        {"PQ360", "PQ340", false},
        {"RK115|RK140", "RK140", true},
        {"RK115|RK140", "RK14", false},
        {"AAAAA|BBBBB|CCCC", "CCCC", true},  // 16 characters, no zero: read whole
        {"", "", false},                     // an empty list has no entries
        {"|", "", true},
        {"A||B", "", true},  // the empty entry accepts an empty name
        {"A||B", "C", false},
        {"A|", "", false},
    };
    for (const Case& c : cases) {
        for (ProtocolKind usbType : {ProtocolKind::NewGeneration, ProtocolKind::Obd}) {
            const UpdateLoadResult r =
                Load(WithTrailer("IMAGE", c.list), Product(11, c.devName, usbType));
            EXPECT_EQ(r.ok(), c.accepted) << c.list << " / " << c.devName;
            if (r.ok()) {
                // An accepted file is sent whole, with its trailer included.
                EXPECT_EQ(r.image, WithTrailer("IMAGE", c.list)) << "the trailer is sent too";
            } else {
                EXPECT_EQ(r.error, UpdateLoadError::DeviceNotListed);
            }
        }
    }
}

TEST(UpdateFile, DeviceListLengthAndPlace) {
    const DevTypeInfo rk160 = Product(14, "RK160", ProtocolKind::Obd);
    // Characters after the sixteenth byte of the trailer never count.
    Bytes file = WithTrailer("", "AAAAA|BBBBB|RK16");
    // The list occupies bytes 0 to 15, and "AAAAA|BBBBB|RK16" fills them exactly. Byte 16 would
    // turn the last entry into RK160 if it were read, so only RK16 is accepted.
    file[16] = '0';
    EXPECT_EQ(Load(file, rk160).error, UpdateLoadError::DeviceNotListed);
    EXPECT_TRUE(Load(file, Product(14, "RK16", ProtocolKind::Obd)).ok());
    // Exactly 64 bytes: the list is tested and the whole file loads.
    ASSERT_EQ(WithTrailer("", "RK160").size(), 64u);
    const UpdateLoadResult whole = Load(WithTrailer("", "RK160"), rk160);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole.length(), 64);
    // One byte short of the trailer.
    const Bytes short63 = Suffix(WithTrailer("", "RK160"), 63);
    EXPECT_EQ(Load(short63, rk160).error, UpdateLoadError::NoDeviceList);
    EXPECT_EQ(Load({}, rk160).error, UpdateLoadError::NoDeviceList);
    // The list sits 64 bytes before the end, whatever the body holds.
    EXPECT_TRUE(Load(WithTrailer(std::string(5000, 'R') + "RK160|", "RK160"), rk160).ok());
    EXPECT_FALSE(Load(WithTrailer("RK160", "RK161"), rk160).ok());
}

// The callback gets the product's name and returns what the programmer reported. With the download
// dialog's rules and the multi-port check, an entry KORA002 also accepts a report beginning
// KORA003, as KORA003 and KORA003X show. The batch rules do not. That rule needs the entry in
// capitals, but an ordinary match still ignores case, so kora002 accepts KORA002. An empty report
// matches the empty entry of "A||B".
TEST(UpdateFile, ProgrammerNamesAndTheKora002Rule) {
    struct Case {
        std::string list;
        std::string reported;  // what the programmer answered; empty: none answered
        bool download;         // with the download dialog's rules (and the multi-port check)
        bool batch;            // with the batch and multi-port run rules
    };
    const Case cases[] = {
        {"KORA002", "KORA003X", true, false},  {"KORA002", "KORA003", true, false},
        {"KORA002", "KORA002", true, true},    {"KORA002", "kora002", true, true},
        {"KORA003", "KORA002", false, false},  {"KORA002", "KORA004", false, false},
        {"kora002", "KORA003X", false, false}, {"A||B", "", true, true},
        {"A||B", "KORA003", false, false},
    };
    test::TempDir dir;
    CTraceLog log({}, dir.str(), "kestrix");
    for (const Case& c : cases) {
        const Bytes file = WithTrailer("PROG", c.list);
        UpdateLoadRequest request;
        request.product = Product(13, "KORA003", ProtocolKind::Programmer);
        int asked = 0;
        request.programmerName = [&](const std::string& devName) {
            ++asked;
            EXPECT_EQ(devName, "KORA003");
            return c.reported;
        };
        const UpdateLoadResult d =
            LoadUpdateImage(file, "x.bin", request, UpdateLoadRules::SingleDevice(log));
        EXPECT_EQ(d.ok(), c.download) << c.list << " / " << c.reported;
        if (d.ok()) {
            EXPECT_EQ(d.updateKind, update_kind::kProgrammer);
            EXPECT_EQ(d.image, file);
        }
        EXPECT_EQ(LoadUpdateImage(file, "x.bin", request, UpdateLoadRules::MultiPortCheck()).ok(),
                  c.download);
        EXPECT_EQ(
            LoadUpdateImage(file, "x.bin", request, UpdateLoadRules::BatchOrMultiPortRun()).ok(),
            c.batch);
        // `asked` is reset for each case, and three loads run per case, so the callback is asked
        // once per load.
        EXPECT_EQ(asked, 3) << "the programmer is asked once per load";
    }
    // The question takes a port: it is not asked where the answer cannot matter, a list whose
    // entries no handheld's name could equal, or a programmer that reads no list.
    UpdateLoadRequest request;
    int asked = 0;
    request.programmerName = [&](const std::string&) {
        ++asked;
        return std::string("KORA003");
    };
    request.product = Product(13, "KORA003", ProtocolKind::Programmer);
    // The entries hold only control and high bytes, so no name could equal them, and the
    // programmer is not asked.
    EXPECT_EQ(LoadUpdateImage(WithTrailer("PROG", "\x01\xFE|\x7F"), "x.bin", request,
                              UpdateLoadRules::BatchOrMultiPortRun())
                  .error,
              UpdateLoadError::DeviceNotListed);
    // Ten bytes are too short for a trailer, so the load fails before anyone is asked.
    EXPECT_EQ(
        LoadUpdateImage(Bytes(10, 'P'), "x.bin", request, UpdateLoadRules::BatchOrMultiPortRun())
            .error,
        UpdateLoadError::NoDeviceList);
    request.product = Product(12, "KORA002", ProtocolKind::Programmer);
    EXPECT_TRUE(
        LoadUpdateImage(B("RAW"), "x.bin", request, UpdateLoadRules::BatchOrMultiPortRun()).ok());
    EXPECT_EQ(asked, 0);
    // The last argument turns the KORA002 rule on or off for a single entry.
    EXPECT_TRUE(DeviceListEntryAccepts("KORA002", "KORA003X", true));
    EXPECT_FALSE(DeviceListEntryAccepts("KORA002", "KORA003X", false));
}

// Programmer 12 takes the file whole with kind kProgrammer. Product 27 is first-generation: its
// header is stripped, and the trailer is both tested and kept, giving 5 + 4 + 64 = 73 bytes in and
// 68 out. A USBType that names no protocol gives NoDeviceObject.
TEST(UpdateFile, WrappersChosenByTheProductRecord) {
    const Bytes raw = B("RAW PROGRAMMER IMAGE");
    // A programmer outside 13, 27, 34 takes the file whole; nobody asked means an empty name,
    // which does not matter since no list is read.
    const UpdateLoadResult kora = Load(raw, Product(12, "KORA002", ProtocolKind::Programmer),
                                       UpdateLoadRules::BatchOrMultiPortRun(), "/fw/diag.bin", 0);
    ASSERT_TRUE(kora.ok());
    EXPECT_EQ(kora.image, raw);
    EXPECT_EQ(kora.updateKind, update_kind::kProgrammer);

    // A first-generation programmer relative: header stripped, list tested against its name.
    const DevTypeInfo relative = Product(27, "PQ370", ProtocolKind::FirstGeneration);
    const Bytes both = MakeUpdateFile(relative, B("BODY"), "PQ370");
    ASSERT_EQ(both.size(), 5u + 4u + 64u);
    const UpdateLoadResult r = Load(both, relative);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.image, Bytes(both.begin() + 5, both.end()));
    EXPECT_FALSE(Load(MakeUpdateFile(relative, B("BODY"), "RK110"), relative).ok());

    for (int32_t usbType : {4, -1, 100}) {
        EXPECT_EQ(Load(raw, Product(1, "RK110", usbType)).error, UpdateLoadError::NoDeviceObject);
    }
    EXPECT_TRUE(UsesDeviceList(Product(34, "PQ390", ProtocolKind::Programmer)));
    EXPECT_FALSE(UsesDeviceList(Product(12, "KORA002", ProtocolKind::Programmer)));
    EXPECT_FALSE(UsesModelHeader(Product(6, "VN260", ProtocolKind::NewGeneration)));
}

// Manager_V2.BIN gives kManagerBin even in capitals, and sensor.aut gives kSensorAut. Other names
// keep the kind passed in, here 1. NewGeneration and Obd behave alike.
TEST(UpdateFile, KindFromTheNameForNewGenerationAndObd) {
    const Bytes file = WithTrailer("IMG", "RK115");
    struct Case {
        const char* path;
        int kind;
    };
    const Case cases[] = {
        {"/fw/Manager_V2.BIN", update_kind::kManagerBin},
        {"/fw/sensor.aut", update_kind::kSensorAut},
        {"/fw/resource.bin", 1},  // no rule: the button's kind stays
    };
    for (const Case& c : cases) {
        for (ProtocolKind usbType : {ProtocolKind::NewGeneration, ProtocolKind::Obd}) {
            const UpdateLoadResult r = Load(file, Product(15, "RK115", usbType),
                                            UpdateLoadRules::BatchOrMultiPortRun(), c.path, 1);
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r.updateKind, c.kind) << c.path;
        }
    }
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns an empty text when nothing was ever logged, since the log folder appears only with the
// first line.
std::string LogOf(const test::TempDir& dir) {
    if (!fs::exists(dir / "log")) return {};
    for (const auto& entry : fs::directory_iterator(dir / "log")) return ReadAll(entry.path());
    return {};
}

// The message parts of a log's lines.
std::vector<std::string> Messages(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        out.push_back(line.substr(line.find("TL_INFO:") + 8));
    return out;
}

TEST(UpdateFile, ReadFileFromDiskWithItsTraceRecords) {
    test::TempDir files, logDir;
    CTraceLog log({}, logDir.str(), "kestrix");
    const DevTypeInfo pq340 = Product(7, "PQ340", ProtocolKind::NewGeneration);
    const std::string good = (files / "PQ_sensor.aut").string();
    const Bytes content = WithTrailer("SENSOR DATA", "RK110|PQ380");
    std::ofstream(good, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), content.size());

    // The request asks for kData, but the name PQ_sensor.aut sets kSensorAut.
    UpdateLoadRequest request{pq340, update_kind::kData, {}, {}};
    const UpdateLoadResult r = ReadUpdateFile(good, request, &log);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.image, content);
    EXPECT_EQ(r.updateKind, update_kind::kSensorAut);

    const std::string missing = (files / "missing.bin").string();
    EXPECT_EQ(ReadUpdateFile(missing, request, &log).error, UpdateLoadError::OpenFailed);
    // A folder passed as the file fails to open just as a missing file does, and each attempt logs
    // its header line first.
    EXPECT_EQ(ReadUpdateFile(files.str(), request, &log).error, UpdateLoadError::OpenFailed);

    EXPECT_EQ(
        Messages(LogOf(logDir)),
        (std::vector<std::string>{
            "CDlgDownloadUniteDev::ReadFile [" + good + "] devName[PQ340] usbType[1] devType[7]",
            "CDlgDownloadUniteDev::ReadFile iteType[RK110]",
            "CDlgDownloadUniteDev::ReadFile iteType[PQ380]",
            // Which file was flashed, for whoever reads the log after a field failure.
            "CDlgDownloadUniteDev::ReadFile SHA-256 [" + Sha256::HexOf(content) + "]",
            "CDlgDownloadUniteDev::ReadFile [" + missing + "] devName[PQ340] usbType[1] devType[7]",
            "CDlgDownloadUniteDev::ReadFile open [" + missing + "] failed",
            "CDlgDownloadUniteDev::ReadFile [" + files.str() +
                "] devName[PQ340] usbType[1] devType[7]",
            "CDlgDownloadUniteDev::ReadFile open [" + files.str() + "] failed",
        }));

    // The batch loader and the multi-port check write nothing.
    test::TempDir quietDir;
    // The shared log is pointed at a fresh folder, so a record written through it would create
    // quietDir/log. It is pointed back afterwards.
    CTraceLog::GetInstance().SetWorkingFolder(quietDir.str());
    EXPECT_TRUE(LoadUpdateFile(good, request).ok());
    EXPECT_EQ(ValidateFile(good, request), UpdateLoadError::None);
    EXPECT_EQ(ValidateFile(missing, request), UpdateLoadError::OpenFailed);
    EXPECT_FALSE(fs::exists(quietDir / "log"));
    CTraceLog::GetInstance().SetWorkingFolder({});
}

#ifndef _WIN32  // Windows has no FIFO in its file system
TEST(UpdateFile, FifoInPlaceOfTheFileIsRefusedAtOnce) {
    test::TempDir dir;
    const std::string fifo = (dir / "pipe.bin").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Bytes bytes;
    // Opening a FIFO for reading with no writer blocks under POSIX. This test returning with
    // OpenFailed shows that the FIFO is refused without that wait.
    EXPECT_EQ(ReadFileBytes(fifo, bytes), UpdateLoadError::OpenFailed);
}
#endif

// A file is judged by its wrapper before its body is read: a wrong header or device list, and
// an image larger than the loader can address, are refused without reading the body; a check
// reads no body at all. The large files are sparse: they take no room on disk.
TEST(UpdateFile, HugeFilesAreJudgedBeforeTheirBodyIsRead) {
    test::TempDir dir;
    const DevTypeInfo firstGen = Product(3, "RK110", 0);
    const DevTypeInfo newGen = Product(11, "PQ380", 1);
    const DevTypeInfo programmer = Product(12, "KORA002", 2);
    // The limits for the three products are 128 MiB, 64 MiB and 8 MiB, each counted in 64 KiB
    // blocks.
    EXPECT_EQ(MaxImageBytes(firstGen), 65536u * 2048);
    EXPECT_EQ(MaxImageBytes(Product(8, "PQ310", 0)), 65536u * 1024);
    EXPECT_EQ(MaxImageBytes(programmer), 65536u * 128);
    // `head` at the start, `tail` at the end, nothing in between.
    auto sparse = [&](const std::string& name, const Bytes& head, const Bytes& tail,
                      uint64_t size) {
        const std::string path = (dir.path() / name).string();
        {
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(head.data()),
                       static_cast<std::streamsize>(head.size()));
        }
        // The gap reads as zeros and takes no room where the file system supports sparse files.
        fs::resize_file(path, size);
        // Opening with in and out together keeps the head, whereas an ofstream alone would
        // truncate the file.
        std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(size - tail.size()));
        f.write(reinterpret_cast<const char*>(tail.data()),
                static_cast<std::streamsize>(tail.size()));
        return path;
    };
    const auto header = MakeModelHeader("RK110");
    const Bytes rightHeader(header.begin(), header.end());
    // The last kTrailerSize bytes of a file with an empty body, which is the trailer alone,
    // listing PQ380. otherTrailer lists RK120 instead.
    const Bytes trailer = Suffix(MakeUpdateFile(newGen, {}, "PQ380"), update_file::kTrailerSize);
    const Bytes otherTrailer =
        Suffix(MakeUpdateFile(newGen, {}, "RK120"), update_file::kTrailerSize);
    constexpr uint64_t k100MiB = 100ull << 20;
    struct Case {
        const char* what;
        DevTypeInfo product;
        std::string path;
        UpdateLoadRules rules;
        UpdateLoadError error;
    } cases[] = {
        {"2 GiB behind a valid header", firstGen, sparse("big.bin", rightHeader, {}, 2048ull << 20),
         UpdateLoadRules::BatchOrMultiPortRun(), UpdateLoadError::TooLarge},
        {"one block more than the programmer takes", programmer,
         sparse("prog.bin", {}, {}, 65536ull * 128 + 1), UpdateLoadRules::BatchOrMultiPortRun(),
         UpdateLoadError::TooLarge},
        {"100 MiB with another model's header", firstGen,
         sparse("other.bin", MakeUpdateFile(Product(3, "RK120", 0), {}, ""), {}, k100MiB),
         UpdateLoadRules::BatchOrMultiPortRun(), UpdateLoadError::ModelHeaderMismatch},
        {"100 MiB listing another model", newGen, sparse("list.bin", {}, otherTrailer, k100MiB),
         UpdateLoadRules::BatchOrMultiPortRun(), UpdateLoadError::DeviceNotListed},
        {"100 MiB checked before a multi-port run", newGen, sparse("ok.bin", {}, trailer, k100MiB),
         UpdateLoadRules::MultiPortCheck(), UpdateLoadError::None},
    };
    for (const auto& c : cases) {
        UpdateLoadRequest request;
        request.product = c.product;
        const std::optional<uint64_t> before = test::BytesReadSoFar();
#ifndef _WIN32
        ASSERT_TRUE(before) << "/proc/self/io is not readable";
#endif
        const UpdateLoadResult r = LoadUpdateFile(c.path, request, c.rules);
        // Where the system keeps no count of the bytes read (Wine), the verdicts still count.
        if (before) EXPECT_LT(*test::BytesReadSoFar() - *before, 4096u) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
        // Even the passing check returns no image, since a check reads no body.
        EXPECT_TRUE(r.image.empty()) << c.what;
    }
    // The largest image the programmer takes is still loaded whole.
    UpdateLoadRequest request;
    request.product = programmer;
    // The size equals the limit exactly. The first and last bytes show that the whole file was
    // read into place.
    const UpdateLoadResult whole =
        LoadUpdateFile(sparse("max.bin", {0xA5}, {0x5A}, MaxImageBytes(programmer)), request,
                       UpdateLoadRules::BatchOrMultiPortRun());
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole.image.size(), MaxImageBytes(programmer));
    EXPECT_EQ(whole.image.front(), 0xA5);
    EXPECT_EQ(whole.image.back(), 0x5A);
}

// Empty text gives no pieces, and one trailing empty piece is dropped. So "A|" gives {"A"}, while
// "||" keeps two empty pieces.
TEST(UpdateFile, SplitString) {
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"A|B", {"A", "B"}}, {"A||B", {"A", "", "B"}}, {"A|", {"A"}},  {"|A", {"", "A"}}, {"", {}},
        {"|", {""}},         {"||", {"", ""}},         {"AB", {"AB"}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitString(c.text, '|'), c.pieces) << c.text;
}

TEST(UpdateFile, PanelExtensionCheck) {
    struct Case {
        const char* path;
        const char* extension;
        bool passes;
    };
    const Case cases[] = {
        {"/fw/a.bin", ".BIN", true},
        {"/fw/a.Bin", ".BIN", true},
        {"D:\\FW.BIN\\readme.txt", ".BIN", true},  // anywhere in the path
        {"/fw/a.aut", ".BIN", false},
        {"/fw/a.AUT", ".AUT", true},
        {"/fw/abin", ".BIN", false},
        {"", ".AUT", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PathHasExtensionText(c.path, c.extension), c.passes) << c.path;
}

// Each line is trimmed of spaces, tabs and carriage returns, and blank lines are dropped. A name
// is kept only if it ends in the kind's extension, ignoring case, so ".bin" alone counts and
// "c.bin.txt" does not. Names holding '/' or '\\' are dropped, while spaces inside a name are
// kept.
TEST(UpdateFile, UpdateLists) {
    struct Case {
        const char* text;
        UpdateListKind kind;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"  a.bin\r\n\nb.BIN \n", UpdateListKind::Bin, {"a.bin", "b.BIN"}},
        {"c.bin.txt\nd.bin", UpdateListKind::Bin, {"d.bin"}},
        {"\t e.Aut\t\r\nf.bin\n", UpdateListKind::Aut, {"e.Aut"}},
        {"noextension\n.bin\n", UpdateListKind::Bin, {".bin"}},
        {"sub/g.bin\n..\\h.bin\n/abs/i.bin\nj.bin", UpdateListKind::Bin, {"j.bin"}},
        {"a b.bin\r\n", UpdateListKind::Bin, {"a b.bin"}},
        {"\r\n \t\n", UpdateListKind::Bin, {}},
        {"", UpdateListKind::Aut, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseUpdateList(B(c.text), c.kind), c.names) << c.text;

    test::TempDir dir;
    // A folder without bin.ini gives an empty list, and the folder may be given with or without a
    // trailing separator.
    EXPECT_TRUE(ReadUpdateList(dir.str(), UpdateListKind::Bin).empty());
    { std::ofstream(dir / "bin.ini") << "x.bin\ny.BIN\n"; }
    { std::ofstream(dir / "aut.ini"); }
    EXPECT_EQ(ReadUpdateList(dir.str(), UpdateListKind::Bin),
              (std::vector<std::string>{"x.bin", "y.BIN"}));
    EXPECT_EQ(ReadUpdateList(dir.str() + "/", UpdateListKind::Bin).size(), 2u);
    EXPECT_TRUE(ReadUpdateList(dir.str(), UpdateListKind::Aut).empty());
    EXPECT_STREQ(UpdateListFileName(UpdateListKind::Aut), "aut.ini");
}

// A list names a few images: one past 64 KiB is refused unread, with its reason, whether it is
// one long line or a great many short ones.
TEST(UpdateFile, ListsOverSixtyFourKibAreRefused) {
    test::TempDir dir;
    auto write = [&dir](size_t bytes) {
        std::string text;
        while (text.size() + 6 <= bytes) text += "a.bin\n";
        text.resize(bytes, 'x');
        std::ofstream(dir / "bin.ini", std::ios::binary | std::ios::trunc) << text;
    };
    UpdateLoadError error = UpdateLoadError::None;
    write(update_file::kMaxListBytes);
    EXPECT_EQ(ReadUpdateList(dir.str(), UpdateListKind::Bin, nullptr, &error).size(),
              update_file::kMaxListBytes / 6);
    EXPECT_EQ(error, UpdateLoadError::None);
    // One byte over the limit empties both readers' results and reports TooLarge.
    write(update_file::kMaxListBytes + 1);
    EXPECT_TRUE(ReadUpdateList(dir.str(), UpdateListKind::Bin, nullptr, &error).empty());
    EXPECT_EQ(error, UpdateLoadError::TooLarge);
    EXPECT_TRUE(ReadUpdateListEntries(dir.str(), UpdateListKind::Bin, &error).empty());
    EXPECT_EQ(error, UpdateLoadError::TooLarge);
    // At 1 GiB the file is refused from its size alone, before anything is read.
    std::filesystem::resize_file(dir / "bin.ini", 1ull << 30);  // sparse: refused, never read
    EXPECT_TRUE(ReadUpdateList(dir.str(), UpdateListKind::Bin, nullptr, &error).empty());
    EXPECT_EQ(error, UpdateLoadError::TooLarge);
}

}  // namespace
}  // namespace kestrix
