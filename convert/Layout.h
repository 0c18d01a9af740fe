// How the console lays out the saves of the two systems whose bytes differ
// from what emulators keep, and the way between the two. Pure functions on
// bytes: nothing here touches a file. Each is exact and reversible, refuses
// what it cannot lay out exactly, and says in one clause what it did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

// Which console system's layout a conversion follows.
enum class System {
    asStored,  // the bytes as the container holds them
    gba,       // Game Boy Advance: one 0x22000-byte buffer of 0xFF
    genesis,   // Genesis / Mega Drive: an 8-bit save on the odd bytes of 64 KiB
    automatic, // read: the GBA layout for a 0x22000-byte payload, else as stored
};

// The ways emulators keep a Genesis save.
enum class GenesisStyle {
    odd,      // as the console keeps it: the save on the odd bytes, even bytes 0xFF
    compact,  // the odd bytes only, half the size
    doubled,  // each byte twice
};

struct Layout {
    System system = System::asStored;
    // Reading: the style to give (odd when unset). Writing: the style the
    // save is in (recognised when unset).
    std::optional<GenesisStyle> genesis;
};

// The console's buffers.
constexpr size_t kGbaBufferSize = 0x22000;
constexpr size_t kGbaEepromOffset = 0x20000;
constexpr size_t kGenesisBufferSize = 0x10000;
// The most bytes a layout looks at: a larger save fits none of them.
constexpr size_t kLargestLaidOut = kGbaBufferSize;

// What a layout function gives: the bytes and what was done to them, or why
// nothing could be. Both texts are clauses that follow "NAME: ".
struct LaidOut {
    bool ok = false;
    std::vector<uint8_t> bytes;
    std::string said;     // when ok: what was done, "" when nothing was
    std::string refused;  // when not ok: why, ending in "; nothing written"
};

// Sizes above kLargestLaidOut fit no layout: such a size is refused by the
// size alone, and `data` is not looked at.

// The save an emulator uses, from the console's bytes. asStored gives them back.
LaidOut forEmulator(const Layout& layout, const uint8_t* data, size_t size);

// The console's bytes, from the save an emulator uses. asStored and
// automatic give them back: 8 KiB is a size of many systems.
LaidOut forConsole(const Layout& layout, const uint8_t* data, size_t size);

// What the console's layout of these bytes is, as far as it can be told
// without being named, for a person to read ("GBA save as the console keeps
// it: EEPROM, 8 KiB at 0x20000"); "" when no layout is recognised.
std::string recognisedLayout(const uint8_t* data, size_t size);

// Whether these bytes are a GBA buffer as the console keeps it that holds
// one save that forEmulator can give: the case to hint at.
bool isGbaSave(const uint8_t* data, size_t size);

// Whether the layout of `system` applies to a payload of `size` bytes; an
// automatic read applies the GBA layout to a GBA buffer only.
bool layoutApplies(System system, size_t size);

}  // namespace quorvane
