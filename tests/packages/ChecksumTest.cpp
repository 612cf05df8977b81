#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TempDir.h"
#include "core/packages/PublishedChecksum.h"
#include "core/packages/Sha256.h"
#include "core/packages/UpdateFile.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

TEST(Sha256, KnownDigestsWhateverThePiecesFed) {
    EXPECT_EQ(Sha256::HexOf({}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string abc = "abc";
    EXPECT_EQ(Sha256::HexOf({reinterpret_cast<const uint8_t*>(abc.data()), abc.size()}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A million 'a' in pieces that straddle the 64-byte blocks every way.
    Sha256 hash;
    const Bytes piece(997, 'a');
    size_t fed = 0;
    for (size_t n = 1; fed < 1000000; n = n % 130 + 1) {
        const size_t take = std::min({n, piece.size(), size_t{1000000} - fed});
        hash.Update({piece.data(), take});
        fed += take;
    }
    EXPECT_EQ(Sha256::Hex(hash.Final()),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

class PublishedChecksumTest : public ::testing::Test {
  protected:
    void SetUp() override {
        product_.DevType = 15;
        product_.DevName = "RK160";
        product_.USBType = ProtocolKind::NewGeneration;
        file_ = MakeUpdateFile(product_, Bytes(5000, 0x5A), "RK160");
        Write("fw.bin", file_);
    }
    std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
    void Write(const std::string& name, const Bytes& bytes) const {
        std::ofstream(Path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    void WriteText(const std::string& name, const std::string& text) const {
        // Byte for byte: a text-mode stream would add a carriage return on Windows.
        std::ofstream(Path(name), std::ios::binary) << text;
    }
    UpdateLoadResult LoadFw(const std::string& expected = {}, bool checkOnly = false) const {
        UpdateLoadRequest request;
        request.product = product_;
        request.expectedSha256 = expected;
        UpdateLoadRules rules = UpdateLoadRules::BatchOrMultiPortRun();
        rules.checkOnly = checkOnly;
        return LoadUpdateFile(Path("fw.bin"), request, rules);
    }

    test::TempDir dir_;
    DevTypeInfo product_;
    Bytes file_;
};

// The places a maker puts a checksum, in sha256sum's forms, and what each makes of the file.
TEST_F(PublishedChecksumTest, WhatIsBesideTheFileDecides) {
    const std::string good = Sha256::HexOf(file_);
    std::string upper = good;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string other = Sha256::HexOf(Bytes(3, 1));
    // The file's own digest with one digit changed after the sixteenth, then the last: only a
    // comparison of every digit tells them apart.
    std::string late = good, last = good;
    late[16] = late[16] == '0' ? '1' : '0';
    last[63] = last[63] == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string own;   // fw.bin.sha256; empty: none
        std::string list;  // SHA256SUMS; empty: none
        UpdateLoadError error;
        const char* cause;
    };
    const Case cases[] = {
        {"nothing beside it", "", "", UpdateLoadError::None, ""},
        {"its own file, text mode", good + "  fw.bin\n", "", UpdateLoadError::None, ""},
        {"its own file, binary mode, upper case", upper + " *fw.bin\r\n", "", UpdateLoadError::None,
         ""},
        {"its own file, a lone digest", good + "\n", "", UpdateLoadError::None, ""},
        {"the folder's list", "", other + "  other.bin\n" + good + "  ./fw.bin\n",
         UpdateLoadError::None, ""},
        {"a list that does not name it", "", other + "  other.bin\n", UpdateLoadError::None, ""},
        // Names that only end with the file's are other files' checksums.
        {"a list naming old-fw.bin and sub/fw.bin", "",
         other + "  old-fw.bin\n" + other + " *sub/fw.bin\n", UpdateLoadError::None, ""},
        {"its own file naming old-fw.bin", other + "  old-fw.bin\n", "",
         UpdateLoadError::ChecksumMismatch, "fw.bin.sha256 holds no SHA-256 for fw.bin"},
        // As `sha256sum ./fw.bin` writes it: still this file's line.
        {"the list disagrees on ./fw.bin", "", other + "  ./fw.bin\n",
         UpdateLoadError::ChecksumMismatch,
         "its SHA-256 is not the one in SHA256SUMS: the file is cut short or altered"},
        {"its own file disagrees after the 16th digit", late + "  fw.bin\n", "",
         UpdateLoadError::ChecksumMismatch,
         "its SHA-256 is not the one in fw.bin.sha256: the file is cut short or altered"},
        {"the list disagrees in the last digit", "", last + "  fw.bin\n",
         UpdateLoadError::ChecksumMismatch,
         "its SHA-256 is not the one in SHA256SUMS: the file is cut short or altered"},
        {"its own file disagrees", other + "  fw.bin\n", "", UpdateLoadError::ChecksumMismatch,
         "its SHA-256 is not the one in fw.bin.sha256: the file is cut short or altered"},
        {"the list disagrees", "", other + "  fw.bin\n", UpdateLoadError::ChecksumMismatch,
         "its SHA-256 is not the one in SHA256SUMS: the file is cut short or altered"},
        {"its own file names another", good + "  other.bin\n", "",
         UpdateLoadError::ChecksumMismatch, "fw.bin.sha256 holds no SHA-256 for fw.bin"},
        {"its own file beats the list", good + "  fw.bin\n", other + "  fw.bin\n",
         UpdateLoadError::None, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(Path("fw.bin.sha256"));
        fs::remove(Path("SHA256SUMS"));
        if (!c.own.empty()) WriteText("fw.bin.sha256", c.own);
        if (!c.list.empty()) WriteText("SHA256SUMS", c.list);
        for (bool checkOnly : {false, true}) {
            const UpdateLoadResult r = LoadFw({}, checkOnly);
            EXPECT_EQ(r.error, c.error);
            EXPECT_EQ(r.checksumCause, c.cause);
        }
        if (c.error == UpdateLoadError::None) {
            EXPECT_EQ(LoadFw().sha256, good);
        }
    }
    // A checksum file no maker would ship is not read whole.
    WriteText("fw.bin.sha256", std::string(8192, 'x'));
    EXPECT_EQ(LoadFw().checksumCause, "fw.bin.sha256 is too large to be a checksum file");
}

// The file cut short, or one byte changed, no longer passes; a digest the user gives comes
// before what is beside the file.
TEST_F(PublishedChecksumTest, ACutOrAlteredFileIsRefused) {
    const std::string good = Sha256::HexOf(file_);
    WriteText("fw.bin.sha256", good + "  fw.bin\n");
    ASSERT_TRUE(LoadFw().ok());
    Bytes altered = file_;
    altered[100] ^= 1;
    Write("fw.bin", altered);
    EXPECT_EQ(LoadFw().error, UpdateLoadError::ChecksumMismatch);
    EXPECT_TRUE(LoadFw().image.empty());
    EXPECT_TRUE(LoadFw(Sha256::HexOf(altered)).ok());
    EXPECT_EQ(LoadFw(good).checksumCause,
              "its SHA-256 is not the one given: the file is cut short or altered");

    Write("fw.bin", Bytes(file_.begin() + 1000, file_.end()));  // the trailer still there
    EXPECT_EQ(LoadFw().error, UpdateLoadError::ChecksumMismatch);
    EXPECT_EQ(NormalizedSha256("ABC"), "");
    EXPECT_EQ(NormalizedSha256(std::string(63, 'a') + "g"), "");
}

}  // namespace
}  // namespace kestrix
