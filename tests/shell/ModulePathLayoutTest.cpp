#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "TempDir.h"
#include "core/shell/ModulePath.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

// Where an installed, a portable and a bare program find their data and the pass-through
// library.
TEST(ModulePath, DataBesideTheProgramOrInTheInstalledTree) {
    struct Case {
        const char* name;
        const char* catalogueAt;  // where device.xml is put, relative to the tree (empty: nowhere)
        bool installedTree;       // share/kestrix/ and lib/kestrix/ exist
        const char* data;         // expected data folder, relative to the tree
        const char* library;      // expected library folder
    };
    const Case cases[] = {
        {"portable folder", "bin/device.xml", false, "bin/", "bin/"},
        {"portable folder beside an installed tree", "bin/device.xml", true, "bin/", "bin/"},
#if KESTRIX_PORTABLE_LAYOUT
        // A portable build (every Windows build) keeps everything beside the program, whatever
        // tree lies around it.
        {"program beside an installed tree", "share/kestrix/device.xml", true, "bin/", "bin/"},
#else
        {"installed program", "share/kestrix/device.xml", true, "share/kestrix/", "lib/kestrix/"},
        {"installed program with its catalogue missing", "", true, "share/kestrix/",
         "lib/kestrix/"},
#endif
        {"a bare program", "", false, "bin/", "bin/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir tree;
        fs::create_directories(tree / "bin");
        if (c.installedTree) {
            fs::create_directories(tree / "share" / "kestrix");
            fs::create_directories(tree / "lib" / "kestrix");
        }
        if (*c.catalogueAt) std::ofstream(tree / c.catalogueAt) << "<root/>";
        const std::string program = (tree / "bin").string() + "/";
        // Compared as paths, the trailing separator included: Windows may write its own.
        EXPECT_EQ(fs::path(DataFolderFor(program)), fs::path(tree.str() + "/" + c.data));
        EXPECT_EQ(fs::path(LibraryFolderFor(program)), fs::path(tree.str() + "/" + c.library));
    }
}

}  // namespace
}  // namespace kestrix
