#pragma once

#include <string_view>

namespace kestrix {

// UpdateKind: which kind of image a device object receives, so that its protocol picks the
// device area and command parameters that belong to it.
namespace update_kind {
inline constexpr int kApplication = 0;  // a ".bin" image: the handheld's program
inline constexpr int kData = 1;         // an ".AUT" image: the handheld's data
inline constexpr int kProgrammer = 2;   // every programmer image
inline constexpr int kManagerBin = 2;   // the names below: new-generation and OBD handhelds
inline constexpr int kManagerAut = 3;
inline constexpr int kSensorBin = 4;
inline constexpr int kSensorAut = 5;
inline constexpr int kDiagBin = 6;
inline constexpr int kDiagAut = 7;
inline constexpr int kPkvdatAut = 8;
}  // namespace update_kind

// The kind of image a run starts from, by what it is. The number is the device object's
// UpdateKind; the file name may still refine it for a new-generation or OBD handheld
// (ClassifyUpdateKind), and a programmer product's loader always takes its own.
enum class ImageKind {
    Application = update_kind::kApplication,  // a ".bin" image: the handheld's program
    Data = update_kind::kData,                // an ".AUT" image: the handheld's data
    Programmer = update_kind::kProgrammer,    // a programmer product's image
};
constexpr int UpdateKindNumber(ImageKind kind) {
    return static_cast<int>(kind);
}

// The UpdateKind that the file name of `path` selects for a new-generation or OBD handheld, or
// `current` when no rule matches. Only the name after the last '/' or '\' counts, compared in
// lower case; the extension is its last four characters.
int ClassifyUpdateKind(std::string_view path, int current);

}  // namespace kestrix
