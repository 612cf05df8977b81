#include <gtest/gtest.h>

#include "core/packages/UpdateKind.h"

namespace kestrix {
namespace {

TEST(UpdateKind, ClassificationByFileName) {
    struct Case {
        const char* path;
        int button;  // the kind before classification
        int kind;
    };
    const Case cases[] = {
        {"C:\\Updates\\Manager_V2.BIN", 0, 2},
        {"C:\\Updates\\manager.AUT", 1, 3},
        {"C:\\manager\\sensor.bin", 0, 4},  // only the name after the last separator
        {"/manager/sensor.bin", 0, 4},
        {"diagmanager.aut", 1, 3},  // "manager" is tried before "diag"
        {"C:/fw/diag.bin", 0, 6},
        {"/fw/DIAG_EU.Aut", 1, 7},
        {"/fw/sensor_db.AUT", 1, 5},
        {"pkvdat_en.bin", 0, 0},  // no rule for a ".bin" pkvdat
        {"pkvdat_en.aut", 1, 8},
        {"sensorlist.aut.bak", 1, 1},  // the extension is the last four characters
        {"sensor_pkvdat.aut", 1, 8},   // "pkvdat" before "sensor"
        {"resource.bin", 1, 1},
        {"diag", 0, 0},
        {".bin", 0, 0},
        {"", 1, 1},
        {"/fw/manager.bin/", 0, 0},  // no name at all
    };
    for (const Case& c : cases) EXPECT_EQ(ClassifyUpdateKind(c.path, c.button), c.kind) << c.path;
}

}  // namespace
}  // namespace kestrix
