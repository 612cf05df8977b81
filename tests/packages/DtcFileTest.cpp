#include <gtest/gtest.h>

#include "core/packages/DtcFile.h"

namespace kestrix {
namespace {

TEST(DtcFile, OneRowPerLineCodeThenDescription) {
    const auto rows = ParseDtcFile(
        "P0100 Mass Air Flow Circuit\r\nP01\n\nC0035 Wheel \xc2\xb0"
        "C");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].code, "P0100");
    EXPECT_EQ(rows[0].description, "Mass Air Flow Circuit");  // carriage return dropped
    EXPECT_EQ(rows[1].code, "P01");                           // too short for a description
    EXPECT_EQ(rows[1].description, "");
    EXPECT_EQ(rows[2].code, "");
    EXPECT_EQ(rows[3].description,
              "Wheel \xc2\xb0"
              "C");                                   // the last line needs no line feed
    EXPECT_EQ(ParseDtcFile("P0100 A\n").size(), 1u);  // a final line feed starts no row
    EXPECT_TRUE(ParseDtcFile("").empty());
}

}  // namespace
}  // namespace kestrix
