// The console's save layouts on arbitrary bytes: never a crash, and every
// save that is laid out one way comes back byte for byte the other way.
// The input describes a buffer rather than being one, so that the console's
// 136 KiB fit in a short input:
//   byte 0: which function and layout; byte 1: the buffer's size and how
//   the data is placed; bytes 2-4: where; the rest: the data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Layout.h"

namespace {

using quorvane::GenesisStyle;
using quorvane::Layout;
using quorvane::System;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "oracle: %s\n", what);
    std::abort();
}

// The entry 0 stands for a buffer as long as the input's own data. The entry counts, 4 here and 11
// in the next table, must match the how % 4 and how % 11 that index them.
const size_t kConsoleSizes[] = {quorvane::kGbaBufferSize, quorvane::kGenesisBufferSize, 0, quorvane::kGbaBufferSize + 1};
const size_t kEmulatorSizes[] = {512, 0x2000, 0x8000, 0x10000, 0x20000, 528, 0x2010, 0x10010, 0x20010, 0x8010, 0};

// Places the data in a buffer of erased 0xFF bytes and drops whatever would run past the end. With
// oddOnly each byte goes to the next odd position: at 6 and at 7 both give 7, 9, 11.
std::vector<uint8_t> buffer(size_t size, size_t at, const uint8_t* data, size_t n, bool oddOnly) {
    std::vector<uint8_t> b(size, 0xFF);
    if (size == 0)
        return b;
    // A 24-bit position wraps into the buffer; the return above must come first, as size 0 would
    // divide by zero.
    at %= size;
    for (size_t i = 0; i < n; ++i) {
        const size_t p = oddOnly ? at + 2 * i + 1 - at % 2 : at + i;
        if (p >= size)
            break;
        b[p] = data[i];
    }
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t n) {
    if (n < 5)
        return 0;
    // Modes 0 to 4 go from console to emulator, 5 to 8 the other way: 5 is GBA, 6 Genesis with no
    // style given, 7 and 8 Genesis with a style taken from how.
    const unsigned mode = in[0] % 9;
    const uint8_t how = in[1];
    const size_t at = in[2] | size_t{in[3]} << 8 | size_t{in[4]} << 16;
    const uint8_t* data = in + 5;
    const size_t count = n - 5;
    const GenesisStyle styles[] = {GenesisStyle::odd, GenesisStyle::compact, GenesisStyle::doubled};

    if (mode < 5) {
        // The console's bytes to an emulator's, and back.
        const Layout layouts[] = {{System::gba, std::nullopt},
                                  {System::genesis, GenesisStyle::odd},
                                  {System::genesis, GenesisStyle::compact},
                                  {System::genesis, GenesisStyle::doubled},
                                  {System::automatic, std::nullopt}};
        const Layout layout = layouts[mode];
        size_t size = kConsoleSizes[how % 4];
        if (size == 0)
            size = count;
        const std::vector<uint8_t> console = buffer(size, at, data, count, (how & 0x80) != 0);
        const quorvane::LaidOut out = quorvane::forEmulator(layout, console.data(), console.size());
        // Fails in both bad cases: bytes together with a refusal, or neither of them.
        if (out.ok == !out.refused.empty())
            broken("a result must be bytes or a refusal");
        // Genesis odd and automatic are left out of the round trip; for them only the check above
        // applies.
        const bool exact = layout.system == System::gba ||
                           (layout.system == System::genesis && layout.genesis != GenesisStyle::odd);
        if (out.ok && exact) {
            const quorvane::LaidOut back = quorvane::forConsole(layout, out.bytes.data(), out.bytes.size());
            if (!back.ok || back.bytes != console)
                broken("a save given to an emulator does not come back as the console's bytes");
        }
        return 0;
    }

    // An emulator's bytes to the console's.
    size_t size = kEmulatorSizes[how % 11];
    if (size == 0)
        size = count;
    const std::vector<uint8_t> save = buffer(size, at, data, count, false);
    Layout layout{System::gba, std::nullopt};
    if (mode == 6)
        layout = {System::genesis, std::nullopt};
    // The same byte gives size and style: 0x21 is 33, so size entry 0 (512), and 0x21 >> 4 is 2,
    // so doubled.
    if (mode >= 7)
        layout = {System::genesis, styles[(how >> 4) % 3]};
    const quorvane::LaidOut laid = quorvane::forConsole(layout, save.data(), save.size());
    if (laid.ok == !laid.refused.empty())
        broken("a result must be bytes or a refusal");
    if (!laid.ok)
        return 0;
    const size_t expected = layout.system == System::gba ? quorvane::kGbaBufferSize : quorvane::kGenesisBufferSize;
    if (laid.bytes.size() != expected)
        broken("the console's buffer has another size");
    if (layout.system == System::gba && save.size() != quorvane::kGbaBufferSize) {
        // Back for the emulator: the save again, its erased tail and clock aside.
        const quorvane::LaidOut back = quorvane::forEmulator(layout, laid.bytes.data(), laid.bytes.size());
        // These four sizes end in 16 bytes that are not compared, so 528 keeps 512. 0x8010 is not
        // among them and would be compared whole.
        const bool clock = save.size() == 528 || save.size() == 0x2010 || save.size() == 0x10010 ||
                           save.size() == 0x20010;
        const size_t kept = clock ? save.size() - 16 : save.size();
        const bool erased = std::all_of(save.begin(), save.begin() + static_cast<long>(kept),
                                        [](uint8_t b) { return b == 0xFF; });
        // Fails both ways: an erased save that is accepted, and a save with data that is refused.
        if (back.ok == erased)
            broken("only an erased save may be refused on the way back");
        // The result may be shorter than the save as long as all that was dropped is 0xFF. The
        // size test comes first, so that std::equal never runs past the save.
        if (back.ok && (back.bytes.size() > kept ||
                        !std::equal(back.bytes.begin(), back.bytes.end(), save.begin()) ||
                        !std::all_of(save.begin() + static_cast<long>(back.bytes.size()),
                                     save.begin() + static_cast<long>(kept), [](uint8_t b) { return b == 0xFF; })))
            broken("the GBA save read back is not the save written");
    }
    if (layout.system == System::genesis) {
        const quorvane::LaidOut odd = quorvane::forEmulator({System::genesis, GenesisStyle::odd}, laid.bytes.data(),
                                                            laid.bytes.size());
        if (!odd.ok || odd.bytes != laid.bytes)
            broken("the console's own Genesis layout is not kept as it is");
        // Holds for every style the save came in: data sits on odd positions only, and even ones
        // stay 0xFF.
        for (size_t i = 0; i < laid.bytes.size(); i += 2)
            if (laid.bytes[i] != 0xFF)
                broken("the console's Genesis layout holds data on an even byte");
    }
    return 0;
}
