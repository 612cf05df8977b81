#pragma once

// The kinds a catalogue record gives a device: the protocol family that talks to it, and the
// device types whose numbers change behaviour somewhere in the system. The numbers themselves
// belong to the catalogue; code names them here.

#include <cstdint>

namespace kestrix {

// The protocol family of a catalogue record (its USBType), as given to CProductFactory. The
// catalogue may hold any number: one outside these four has no device object.
enum class ProtocolKind : int32_t {
    FirstGeneration = 0,  // CSTM32Dev
    NewGeneration = 1,    // CSTM32DevNew
    Programmer = 2,       // CSTM32DevKora
    Obd = 3,              // COBDDev, through the pass-through interface
};

// Whether a device object exists for `kind`.
constexpr bool HasDeviceObject(ProtocolKind kind) {
    return kind >= ProtocolKind::FirstGeneration && kind <= ProtocolKind::Obd;
}

// The catalogue's number for `kind`, for traces and the stores that keep it as a number.
constexpr int32_t ProtocolNumber(ProtocolKind kind) {
    return static_cast<int32_t>(kind);
}

// DevType values the system names: the products it offers by name (ProductTable.h), and the
// types that switch behaviour somewhere.
namespace dev_type {
inline constexpr int32_t kRk110 = 1;
inline constexpr int32_t kRk120 = 2;
inline constexpr int32_t kRk130 = 3;
inline constexpr int32_t kRk125 = 4;
inline constexpr int32_t kVn260 = 6;  // first-generation transfer without a name check
inline constexpr int32_t kPq340 = 7;
inline constexpr int32_t kPq310 = 8;  // first generation: 1 KiB blocks, a short erase
inline constexpr int32_t kRk135 = 9;
inline constexpr int32_t kPq380 = 11;
inline constexpr int32_t kKora = 12;  // programmer restarted into its loader first
inline constexpr int32_t kRk160 = 14;
inline constexpr int32_t kRk115 = 15;
inline constexpr int32_t kRk140 = 16;
inline constexpr int32_t kRk145 = 17;
inline constexpr int32_t kProgrammerRelatives[] = {13, 27, 34};
}  // namespace dev_type

// The tools of DevType 13, 27 and 34: programmer relatives whose update files carry a device
// list whatever their USBType, which reconnect after switching to their loader, and which the
// PQ310 panel adopts in place of its product.
constexpr bool IsProgrammerRelative(int32_t devType) {
    for (int32_t t : dev_type::kProgrammerRelatives) {
        if (t == devType) return true;
    }
    return false;
}

}  // namespace kestrix
