/*
 * Tests CConfigHelper, which reads a device catalogue from XML in memory or on disk. It reports a
 * catalogue version, a test-mode flag and product records that can be looked up by number or by
 * name. Each test builds a catalogue from the Device and Catalogue helpers, loads it, and then
 * checks what the lookups and ReadDeviceList return. The indexes are filled by the first
 * successful reading, and later loads do not refill them. A broken Device record stops the reading
 * where it stands. Failed lookups by name are written to the trace log that the fixture places in
 * a temporary folder. The last tests cover lookups from several threads at once, catalogues saved
 * in legacy code pages, and unlock patterns given on a Device or on root.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "core/packages/ConfigHelper.h"
#include "core/shell/TraceLog.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

// Three parent_path steps lead from tests/packages/ConfigHelperTest.cpp to tests/packages, then to
// tests, then to the source root, where resources/device.xml and tests/packages/catalogues are
// found.
const fs::path kSourceRoot = fs::path(__FILE__).parent_path().parent_path().parent_path();

// Builds a Device element that has every field the reader needs. ShowName and UpdateFileHeader are
// derived from the name, so Device("5", "FIRST") gives ShowName "Show FIRST" and UpdateFileHeader
// "HFIRST". `extra` goes inside the element, just before its closing tag.
std::string Device(const std::string& devType, const std::string& devName, int usbType = 1,
                   const std::string& extra = "") {
    return "<Device><DevType>" + devType + "</DevType><ShowName>Show " + devName +
           "</ShowName><DevName>" + devName + "</DevName><UpdateFileHeader>H" + devName +
           "</UpdateFileHeader><USBType>" + std::to_string(usbType) + "</USBType>" + extra +
           "</Device>";
}

// Wraps a body in an XML declaration and the root element, which ReadDeviceList looks for by name.
std::string Catalogue(const std::string& body) {
    return "<?xml version=\"1.0\"?><root>" + body + "</root>";
}

// Reads in binary mode, so the expected log lines are compared with their bytes unchanged.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A catalogue whose failed lookups go to a log in a temporary folder.
struct CatalogueFixture {
    // Members are built in declaration order, so the folder exists before the log is given its
    // path, and the log exists before the catalogue takes its address.
    test::TempDir dir;
    CTraceLog log{{}, dir.str(), "kestrix"};
    CConfigHelper catalogue{&log};

    std::string LogText() {
        // The first file in the log folder is taken. directory_iterator throws when the folder
        // does not exist, so this is called only after something has been logged.
        for (const auto& entry : fs::directory_iterator(dir / "log")) return ReadAll(entry.path());
        return {};
    }
};

// Test mode holds only when the TestMode text is exactly "1", so " 1", "true" and an empty element
// do not count. In test mode InnerVersion is reported, else Version. When the chosen element is
// missing or empty, the version is "V0.01", even if the other element is present, as the seventh
// case shows.
TEST(ConfigHelper, VersionTexts) {
    struct Case {
        const char* body;
        bool testMode;
        const char* version;
    };
    const Case cases[] = {
        {"<TestMode>1</TestMode><Version>A</Version><InnerVersion>B</InnerVersion>", true, "B"},
        {"<TestMode> 1</TestMode><Version>A</Version><InnerVersion>B</InnerVersion>", false, "A"},
        {"<TestMode>true</TestMode><Version>A</Version><InnerVersion>B</InnerVersion>", false, "A"},
        {"<TestMode></TestMode><Version>A</Version><InnerVersion>B</InnerVersion>", false, "A"},
        {"<Version>A</Version><InnerVersion>B</InnerVersion>", false, "A"},
        {"<InnerVersion>B</InnerVersion>", false, "V0.01"},
        {"<TestMode>1</TestMode><Version>A</Version>", true, "V0.01"},
        {"<TestMode>1</TestMode><Version>A</Version><InnerVersion/>", true, "V0.01"},
        {"<Version>V2.\xE7\x89\x88</Version>", false, "V2.\xE7\x89\x88"},
    };
    for (const Case& c : cases) {
        CConfigHelper catalogue;
        ASSERT_TRUE(catalogue.LoadConfigFromMemory(Catalogue(c.body))) << c.body;
        EXPECT_EQ(catalogue.IsTestMode(), c.testMode) << c.body;
        EXPECT_EQ(catalogue.GetCatalogVersion(), c.version) << c.body;
    }
    // A helper that has loaded nothing reports no test mode and the default version.
    CConfigHelper empty;
    EXPECT_FALSE(empty.IsTestMode());
    EXPECT_EQ(empty.GetCatalogVersion(), "V0.01");
}

TEST(ConfigHelper, LoadAndReloadFromFiles) {
    test::TempDir dir;
    CConfigHelper catalogue;
    // A missing file fails, and so does a root element that is never closed, which the next step
    // checks.
    EXPECT_FALSE(catalogue.LoadConfig((dir / "device.xml").string()));
    { std::ofstream(dir / "bad.xml") << "<root><Version>A</Version>"; }
    EXPECT_FALSE(catalogue.LoadConfig((dir / "bad.xml").string()));
    { std::ofstream(dir / "a.xml") << Catalogue("<Version>A</Version>"); }
    { std::ofstream(dir / "b.xml") << Catalogue("<Version>B</Version>"); }
    ASSERT_TRUE(catalogue.LoadConfig((dir / "a.xml").string()));
    EXPECT_EQ(catalogue.GetCatalogVersion(), "A");
    // A second successful load replaces the first document, so the version follows b.xml.
    ASSERT_TRUE(catalogue.LoadConfig((dir / "b.xml").string()));
    EXPECT_EQ(catalogue.GetCatalogVersion(), "B");
}

// Two indexes are filled. By number, DevType 5 keeps SECOND, the later of its two records. By
// name, SECOND keeps DevType 7 from the last record, while FIRST is still found. The map therefore
// holds 2 entries, for 5 and 7.
TEST(ConfigHelper, LaterDuplicatesWinInTheirIndex) {
    CConfigHelper catalogue;
    ASSERT_TRUE(catalogue.LoadConfigFromMemory(
        Catalogue(Device("5", "FIRST") + Device("5", "SECOND") + Device("7", "SECOND"))));
    CConfigHelper::DeviceMap out;
    ASSERT_EQ(catalogue.ReadDeviceList(out), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[5].DevName, "SECOND");
    EXPECT_EQ(catalogue.GetDevTypeInfo(5).DevName, "SECOND");
    EXPECT_EQ(catalogue.GetDevTypeInfo("FIRST").DevType, 5);
    EXPECT_EQ(catalogue.GetDevTypeInfo("SECOND").DevType, 7);  // the later one of that name
}

// One Device lacks its UpdateFileHeader and another has an empty DevName. The reading stops at
// such a record and returns -1. The caller's map comes back empty on the first call, but BEFORE
// has already been filed in the helper's indexes. AFTER and the broken record 2 are not filed at
// all.
TEST(ConfigHelper, BrokenDeviceStopsTheReading) {
    const std::string noHeader =
        "<Device><DevType>2</DevType><ShowName>S</ShowName><DevName>MID</DevName>"
        "<USBType>1</USBType></Device>";
    const std::string emptyName =
        "<Device><DevType>2</DevType><ShowName>S</ShowName><DevName></DevName>"
        "<UpdateFileHeader>H</UpdateFileHeader><USBType>1</USBType></Device>";
    for (const std::string& broken : {noHeader, emptyName}) {
        CatalogueFixture f;
        ASSERT_TRUE(f.catalogue.LoadConfigFromMemory(
            Catalogue(Device("1", "BEFORE") + broken + Device("3", "AFTER"))));
        CConfigHelper::DeviceMap out;
        EXPECT_EQ(f.catalogue.ReadDeviceList(out), -1);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(f.catalogue.ReadDeviceList(out), -1);
        EXPECT_EQ(out.size(), 1u) << "a second reading starts from the records filed before";
        EXPECT_EQ(f.catalogue.GetDevTypeInfo(1).DevName, "BEFORE");
        EXPECT_EQ(f.catalogue.GetDevTypeInfo("BEFORE").DevType, 1);
        EXPECT_EQ(f.catalogue.GetDevTypeInfo(3), DevTypeInfo{});
        EXPECT_EQ(f.catalogue.GetDevTypeInfo(2), DevTypeInfo{});
        EXPECT_EQ(f.catalogue.GetDevTypeInfo("AFTER"), DevTypeInfo{});
    }
}

// When the first record is broken, nothing is filed, so a reload can still supply the records for
// the next lookup.
TEST(ConfigHelper, BrokenFirstDeviceFailsEveryLookup) {
    CatalogueFixture f;
    ASSERT_TRUE(f.catalogue.LoadConfigFromMemory(
        Catalogue("<Device><DevType>1</DevType></Device>" + Device("3", "AFTER"))));
    CConfigHelper::DeviceMap out;
    EXPECT_EQ(f.catalogue.ReadDeviceList(out), -1);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(f.catalogue.GetDevTypeInfo(3), DevTypeInfo{});
    // A reload with a sound catalogue is read by the next lookup, since nothing was filed yet.
    ASSERT_TRUE(f.catalogue.LoadConfigFromMemory(Catalogue(Device("3", "AFTER"))));
    EXPECT_EQ(f.catalogue.GetDevTypeInfo(3).DevName, "AFTER");
}

// The first lookup reads and files OLD. A later successful load does not refill the indexes, so
// OLD is still returned.
TEST(ConfigHelper, FirstSuccessfulReadingFixesTheCatalogue) {
    CConfigHelper catalogue;
    ASSERT_TRUE(catalogue.LoadConfigFromMemory(Catalogue(Device("1", "OLD"))));
    EXPECT_EQ(catalogue.GetDevTypeInfo(1).DevName, "OLD");
    ASSERT_TRUE(catalogue.LoadConfigFromMemory(Catalogue(Device("1", "NEW"))));
    EXPECT_EQ(catalogue.GetDevTypeInfo(1).DevName, "OLD");
}

// Leading blanks and a sign are accepted, and digits are read up to the first non-digit. "0x10"
// stops after its "0", a sign followed by a space gives 0, and values beyond the 32-bit range
// clamp to its limits.
TEST(ConfigHelper, NumberConversion) {
    struct Case {
        const char* text;
        int32_t value;
    };
    const Case cases[] = {
        {"12abc", 12},
        {"x", 0},
        {"  7", 7},
        {"-3", -3},
        {"+4", 4},
        {"", 0},
        {"- 1", 0},
        {"0x10", 0},
        {"99999999999", 2147483647},
        {"-99999999999", -2147483647 - 1},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseCatalogueInteger(c.text), c.value) << c.text;

    // DevType "12abc" files the record under 12. USBType "x" converts to 0, which is
    // FirstGeneration.
    CConfigHelper catalogue;
    ASSERT_TRUE(catalogue.LoadConfigFromMemory(
        Catalogue("<Device><DevType>12abc</DevType><ShowName>S</ShowName><DevName>N</DevName>"
                  "<UpdateFileHeader>H</UpdateFileHeader><USBType>x</USBType></Device>")));
    const DevTypeInfo info = catalogue.GetDevTypeInfo(12);
    EXPECT_EQ(info.DevName, "N");
    EXPECT_EQ(info.USBType, ProtocolKind::FirstGeneration);
}

// Names must match exactly. A miss returns an empty record and writes one TL_INFO line that quotes
// the name it was asked for. The log folder only appears with that first line.
TEST(ConfigHelper, LookupByNameIsCaseSensitiveAndTraced) {
    CatalogueFixture f;
    ASSERT_TRUE(f.catalogue.LoadConfigFromMemory(Catalogue(Device("1", "RK110", 0))));
    EXPECT_EQ(f.catalogue.GetDevTypeInfo("RK110").DevType, 1);
    EXPECT_FALSE(fs::exists(f.dir / "log")) << "a found name writes nothing";
    const DevTypeInfo missing = f.catalogue.GetDevTypeInfo("rk110");
    EXPECT_EQ(missing, DevTypeInfo{});
    // The empty record's USBType is NewGeneration, not the FirstGeneration that a zero USBType
    // gives.
    EXPECT_EQ(missing.USBType, ProtocolKind::NewGeneration);
    const std::string log = f.LogText();
    EXPECT_NE(log.find("\tTL_INFO:CConfigHelper::GetDevTypeInfo Get [rk110] Empty!\n"),
              std::string::npos)
        << log;
    // A number that is not in the catalogue also gives the empty record.
    EXPECT_EQ(f.catalogue.GetDevTypeInfo(99), DevTypeInfo{});
}

// AddDevTypeInfo files a record under its name only. Filing it before any lookup does not stop the
// first lookup by name from reading the catalogue.
TEST(ConfigHelper, RecordsFiledFromOutside) {
    CatalogueFixture f;
    ASSERT_TRUE(f.catalogue.LoadConfigFromMemory(Catalogue(Device("8", "PQ310", 0))));
    DevTypeInfo port;
    port.DevType = 8;
    port.DevId = "COM3";
    f.catalogue.AddDevTypeInfo("COM3", port);
    // The catalogue is still read by the first lookup by name.
    EXPECT_EQ(f.catalogue.GetDevTypeInfo("PQ310").DevType, 8);
    EXPECT_EQ(f.catalogue.GetDevTypeInfo("COM3").DevId, "COM3");
    EXPECT_EQ(f.catalogue.GetDevTypeInfo(8).DevId, "") << "only the index by name holds it";
}

// ReadDeviceList returns -1 and clears the caller's map in three cases: no document loaded, a root
// with no Device elements, and a top element that is not named root.
TEST(ConfigHelper, NoDocumentOrNoDevices) {
    CConfigHelper none;
    // The map starts with one entry, so the empty check shows that the failing call cleared it.
    CConfigHelper::DeviceMap out{{1, DevTypeInfo{}}};
    EXPECT_EQ(none.ReadDeviceList(out), -1);
    EXPECT_TRUE(out.empty());
    CConfigHelper empty;
    ASSERT_TRUE(empty.LoadConfigFromMemory(Catalogue("<Version>A</Version>")));
    EXPECT_EQ(empty.ReadDeviceList(out), -1);
    CConfigHelper noRoot;
    ASSERT_TRUE(noRoot.LoadConfigFromMemory("<other>" + Device("1", "X") + "</other>"));
    EXPECT_EQ(noRoot.ReadDeviceList(out), -1);
}

// A path that ends in a separator has an empty filename(), which proves the trailing separator.
// The config path is that folder plus device.xml, and GetInstance returns one object on every
// call.
TEST(ConfigHelper, ModuleFolderAndConfigPath) {
    CConfigHelper catalogue;
    const std::string folder = catalogue.GetModuleFolder();
    ASSERT_FALSE(folder.empty());
    // Ends with the platform's separator, and holds this very program.
    EXPECT_EQ(fs::path(folder).filename(), fs::path());
#ifdef _WIN32
    EXPECT_TRUE(fs::exists(folder + "test_packages.exe"));
#else
    EXPECT_TRUE(fs::exists(folder + "test_packages"));
#endif
    EXPECT_EQ(catalogue.GetConfigPath(), folder + "device.xml");
    EXPECT_EQ(&CConfigHelper::GetInstance(), &CConfigHelper::GetInstance());
}

// Every product listed must be found by number, and its name must lead back to the same number.
// Across the whole catalogue the USBType values cover exactly 0 to 3, and each first-generation
// name fits in five characters.
TEST(ConfigHelper, SampleCatalogueListsEveryProduct) {
    CConfigHelper catalogue;
    ASSERT_TRUE(catalogue.LoadConfig((kSourceRoot / "resources" / "device.xml").string()));
    CConfigHelper::DeviceMap out;
    ASSERT_EQ(catalogue.ReadDeviceList(out), 0);
    for (int32_t devType : {1, 2, 3, 4, 6, 7, 8, 9, 11, 12, 14, 15, 16, 17, 13, 27, 34}) {
        const DevTypeInfo info = catalogue.GetDevTypeInfo(devType);
        EXPECT_EQ(info.DevType, devType);
        EXPECT_EQ(catalogue.GetDevTypeInfo(info.DevName).DevType, devType) << info.DevName;
    }
    std::set<int32_t> families;
    for (const auto& [type, info] : out) {
        families.insert(ProtocolNumber(info.USBType));
        if (info.USBType == ProtocolKind::FirstGeneration) {
            EXPECT_LE(info.DevName.size(), 5u) << info.DevName;
        }
    }
    EXPECT_EQ(families, (std::set<int32_t>{0, 1, 2, 3}));
}

// The port watch's thread identifies handhelds by name while the user interface looks
// products up by number and shows the version; the first lookups fill the indexes. Run under
// ThreadSanitizer this fails on a catalogue read without a lock.
TEST(ConfigHelper, LookupsFromSeveralThreadsAtOnce) {
    CatalogueFixture f;
    std::string body = "<Version>V2.10</Version>";
    // Device i is named RK(100+i), so DevType 1 is RK101 and DevType 40 is RK140.
    for (int i = 1; i <= 40; ++i) body += Device(std::to_string(i), "RK" + std::to_string(100 + i));
    ASSERT_TRUE(f.catalogue.LoadConfigFromMemory(Catalogue(body)));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&f, t] {
            for (int i = 1; i <= 40; ++i) {
                if (t % 2 == 0) {
                    EXPECT_EQ(f.catalogue.GetDevTypeInfo("RK" + std::to_string(100 + i)).DevType,
                              i);
                    DevTypeInfo port;
                    // Ids differ between threads: thread 0 adds COM1 to COM40 and thread 2 adds
                    // COM201 to COM240, so no two additions share a key.
                    port.DevId = "COM" + std::to_string(t * 100 + i);
                    f.catalogue.AddDevTypeInfo(port.DevId, port);
                } else {
                    EXPECT_EQ(f.catalogue.GetDevTypeInfo(i).DevName,
                              "RK" + std::to_string(100 + i));
                    EXPECT_EQ(f.catalogue.GetCatalogVersion(), "V2.10");
                    EXPECT_FALSE(f.catalogue.IsTestMode());
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    CConfigHelper::DeviceMap all;
    EXPECT_EQ(f.catalogue.ReadDeviceList(all), 0);
    EXPECT_EQ(all.size(), 40u);
}

// A catalogue saved in a legacy code page reads as its characters: in the code page its
// declaration names, else in the one of the user's language.
TEST(ConfigHelper, ACatalogueInALegacyCodePageIsConverted) {
    struct Case {
        const char* file;
        const char* locale;
        const char* version;
        const char* showName;
    } cases[] = {
        {"device-gbk.xml", "en_GB.UTF-8", "V2.10 \u8bca\u65ad\u4eea", "RK110 \u8bca\u65ad\u4eea"},
        {"device-gbk-undeclared.xml", "zh_CN.UTF-8", "V2.10 \u8bca\u65ad\u4eea",
         "RK110 \u8bca\u65ad\u4eea"},
        {"device-1252.xml", "zh_CN.UTF-8", "V2.10 D\u00e9tecteur", "RK110 Lecteur \u2013 code"},
        {"device-1252.xml", "de_DE.UTF-8", "V2.10 D\u00e9tecteur", "RK110 Lecteur \u2013 code"},
    };
    // The value is copied into `before` because a later setenv may overwrite the text that getenv
    // pointed to.
    const char* saved = std::getenv("LC_ALL");
    const std::string before = saved ? saved : "";
    for (const auto& c : cases) {
        // Each case sets the user's language for one load. The same 1252 file must give the same
        // text under both zh_CN and de_DE.
        setenv("LC_ALL", c.locale, 1);
        CConfigHelper catalogue;
        ASSERT_TRUE(
            catalogue.LoadConfig((kSourceRoot / "tests/packages/catalogues" / c.file).string()))
            << c.file;
        EXPECT_EQ(catalogue.GetCatalogVersion(), c.version) << c.file << " " << c.locale;
        EXPECT_EQ(catalogue.GetDevTypeInfo(3).ShowName, c.showName) << c.file << " " << c.locale;
    }
    if (saved)
        setenv("LC_ALL", before.c_str(), 1);
    else
        unsetenv("LC_ALL");

    // Not the Chinese code page its declaration names (a lead byte with nothing after it):
    // read as Windows-1252.
    CConfigHelper broken;
    // 0xD5 is a lead byte with nothing after it, so it is not valid in the declared code page. It
    // is read as Windows-1252 instead, where it is U+00D5.
    EXPECT_TRUE(broken.LoadConfigFromMemory(
        "<?xml version=\"1.0\" encoding=\"GB2312\"?><root><Version>\xd5</Version></root>"));
    EXPECT_EQ(broken.GetCatalogVersion(), "\u00d5");
    // Already UTF-8: taken as it is, whatever the language.
    EXPECT_TRUE(broken.LoadConfigFromMemory(Catalogue("<Version>V1 \u00e9</Version>")));
    EXPECT_EQ(broken.GetCatalogVersion(), "V1 \u00e9");
}

}  // namespace
}  // namespace kestrix

namespace kestrix {
namespace {

// A site sets its loader's unlock patterns in the catalogue: on a Device for that product, on
// root for every product, else the program's defaults hold. A catalogue without them reads as
// before; a value that is not five hexadecimal bytes is not taken, and the record says so.
TEST(ConfigHelper, UnlockPatternsFromDeviceRootOrDefault) {
    using Pattern = std::array<uint8_t, 5>;
    // These defaults apply when neither the Device nor root sets a pattern.
    const Pattern kDefaultWhole = {0x4B, 0x58, 0x55, 0x50, 0x47};
    const Pattern kDefaultOther = {0x4B, 0x58, 0x44, 0x41, 0x54};
    struct Case {
        const char* what;
        std::string rootAttributes;
        std::string deviceAttributes;
        Pattern whole, other;
        const char* source;
    } cases[] = {
        {"none", "", "", kDefaultWhole, kDefaultOther, "default"},
        {"root",
         " UnlockWholeFile=\"01 02 03 04 05\" UnlockOther=\"0a0B0c0D0e\"",
         "",
         {1, 2, 3, 4, 5},
         {0x0A, 0x0B, 0x0C, 0x0D, 0x0E},
         "root"},
        {"device over root",
         " UnlockWholeFile=\"01 02 03 04 05\"",
         " UnlockWholeFile=\"F1 F2 F3 F4 F5\"",
         {0xF1, 0xF2, 0xF3, 0xF4, 0xF5},
         kDefaultOther,
         "Device"},
        {"malformed", "", " UnlockWholeFile=\"01 02 03 04\" UnlockOther=\"0 1 02 03 04 05\"",
         kDefaultWhole, kDefaultOther,
         "default; Device UnlockWholeFile is not five hexadecimal bytes; Device UnlockOther is not "
         "five"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CatalogueFixture f;
        const std::string xml =
            "<?xml version=\"1.0\"?><root" + c.rootAttributes + ">" + "<Device" +
            c.deviceAttributes +
            "><DevType>3</DevType><ShowName>S</ShowName><DevName>RK110</DevName>"
            "<UpdateFileHeader>H</UpdateFileHeader><USBType>0</USBType></Device>" +
            Device("4", "RK120", 0) + "</root>";
        ASSERT_TRUE(f.catalogue.LoadConfigFromMemory(xml));
        const DevTypeInfo info = f.catalogue.GetDevTypeInfo(3);
        EXPECT_EQ(info.DevName, "RK110");
        EXPECT_EQ(info.Unlock.wholeFile, c.whole);
        EXPECT_EQ(info.Unlock.other, c.other);
        // rfind with position 0 matches only at the start, so this checks that UnlockSource begins
        // with the expected source.
        EXPECT_EQ(info.UnlockSource.rfind(c.source, 0), 0u) << info.UnlockSource;
        // The other product takes only what root gives.
        const DevTypeInfo other = f.catalogue.GetDevTypeInfo(4);
        // Product 4 has no attributes of its own. It shows "root" whenever root sets any pattern,
        // including in the "device over root" case.
        EXPECT_EQ(other.UnlockSource, c.rootAttributes.empty() ? "default" : "root");
    }
}

}  // namespace
}  // namespace kestrix
