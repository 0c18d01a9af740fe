// The console's GBA and Genesis layouts: each kind both ways, the round
// trips byte for byte, and every refusal. Synthetic bytes only.
#include "convert_test_support.h"

namespace converttest {
namespace {

using quorvane::GenesisStyle;
using quorvane::LaidOut;
using quorvane::Layout;
using quorvane::System;

// The whole GBA buffer, 139264 bytes or 136 KiB: 0x20000 bytes for SRAM or Flash, then 0x2000 for
// EEPROM. The largest save of either region just fills its region, so the kind and place of a save
// can be told from where its data lies.
constexpr size_t kBuffer = 0x22000;
// Where the EEPROM region starts, which is also where the 128 KiB for SRAM or Flash end. An 8 KiB
// EEPROM save placed here ends exactly at kBuffer.
constexpr size_t kEeprom = 0x20000;
// 64 KiB, of which an 8-bit save takes one byte in two, so 32 KiB (0x8000) is the largest compact
// save that fits.
constexpr size_t kGenesis = 0x10000;

Layout gba() {
    return Layout{System::gba, std::nullopt};
}
// With no style given, a read keeps the console's own odd-byte layout, and a write has to tell the
// style from the bytes themselves.
Layout genesis(std::optional<GenesisStyle> style = std::nullopt) {
    return Layout{System::genesis, style};
}

// The qualified call matters: it reaches the library's function with pointer and size, while the
// tests call this one with a whole vector. The tests that pass a null pointer go to the library's
// function directly.
LaidOut forEmulator(const Layout& layout, const Bytes& b) {
    return quorvane::forEmulator(layout, b.data(), b.size());
}
LaidOut forConsole(const Layout& layout, const Bytes& b) {
    return quorvane::forConsole(layout, b.data(), b.size());
}

// Random bytes that never hold 0xFF at `last` - 1, so that the save's own
// last byte tells its size, unless asked to end in 0xFF.
Bytes save(size_t size, uint32_t seed, bool endsErased = false) {
    // Each caller passes its own seed, so saves that share a size still hold different data and a
    // mix-up between them shows.
    Bytes b = randomBytes(size, seed);
    // The last byte is set rather than left to chance, because the buffers are filled up with
    // 0xFF: a random 0xFF at the end would look like filler, while 0x42 clearly ends the data. An
    // empty save is left alone, since back() needs an element.
    if (!b.empty())
        b.back() = endsErased ? 0xFF : 0x42;
    return b;
}

// Builds the expected console buffer without the code under test, so that a mistake made alike in
// both directions cannot cancel itself out. The save must fit behind `at`: std::copy does not
// check, and 0x2000 bytes at 0x20000 end exactly at 0x22000.
Bytes gbaBuffer(const Bytes& s, size_t at) {
    Bytes b(kBuffer, 0xFF);
    std::copy(s.begin(), s.end(), b.begin() + static_cast<long>(at));
    return b;
}

// A console buffer with the 8-bit save on its odd bytes.
Bytes genesisBuffer(const Bytes& compact) {
    // Byte i of the save lands at 2 * i + 1 and the even bytes stay 0xFF. A save of 0x1000 bytes
    // thus ends at 0x1FFF, and one of 0x8000 bytes at 0xFFFF, the last byte of the buffer; a
    // longer one would write past it.
    Bytes b(kGenesis, 0xFF);
    for (size_t i = 0; i < compact.size(); ++i)
        b[2 * i + 1] = compact[i];
    return b;
}

// Gives each byte twice in a row, so 12 34 becomes 12 12 34 34 and the result is twice as long as
// the compact save.
Bytes doubledOf(const Bytes& compact) {
    Bytes b;
    for (uint8_t c : compact) {
        b.push_back(c);
        b.push_back(c);
    }
    return b;
}

// Each case goes from console to emulator and back. The console buffer comes from gbaBuffer, so
// the first half tests the read alone, and the second half must arrive at that same buffer.
TEST(Layout, GbaEachKindBothWaysAndBack) {
    struct Case {
        std::string what;
        Bytes emulator;  // the save as emulators keep it
        size_t at;       // where the console keeps it
        // Part of the sentence in both directions, so the read and the write have to describe a
        // save in the same words.
        std::string kind;
        std::string size;
    };
    // A save whose data ends early still takes the smallest kind that holds it.
    Bytes shortSram = save(0x8000, 5);
    // This also overwrites the 0x42 that save() put at the end, so the data stops within the first
    // 16 KiB. No kind is that small, and 32 KiB is the smallest for this region, so the 0xFF of
    // the second half must come back as part of the save.
    std::fill(shortSram.begin() + 0x4000, shortSram.end(), 0xFF);
    shortSram.resize(0x8000);
    // The kind follows from the region and from how far the data reaches. The 512-byte EEPROM case
    // leaves 0x20200 to the end at 0xFF and must come back as 512 bytes. The 8 KiB case that ends
    // in 0xFF has data beyond the first 512 bytes, so it must keep its full size, final 0xFF
    // included.
    const std::vector<Case> cases = {
        {"SRAM 32 KiB", save(0x8000, 1), 0, "SRAM or Flash, 32 KiB at 0x00000", "32 KiB"},
        {"Flash 64 KiB", save(0x10000, 2), 0, "SRAM or Flash, 64 KiB at 0x00000", "64 KiB"},
        {"Flash 128 KiB", save(0x20000, 3), 0, "SRAM or Flash, 128 KiB at 0x00000", "128 KiB"},
        {"EEPROM 512 bytes", save(512, 4), kEeprom, "EEPROM, 512 bytes at 0x20000", "512 bytes"},
        {"EEPROM 8 KiB", save(0x2000, 6), kEeprom, "EEPROM, 8 KiB at 0x20000", "8 KiB"},
        {"EEPROM 8 KiB ending in 0xFF: told by its region, not its last byte", save(0x2000, 7, true), kEeprom,
         "EEPROM, 8 KiB at 0x20000", "8 KiB"},
        {"SRAM whose second half is erased", shortSram, 0, "SRAM or Flash, 32 KiB at 0x00000", "32 KiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes console = gbaBuffer(c.emulator, c.at);

        const LaidOut out = forEmulator(gba(), console);
        // ASSERT rather than EXPECT: after a refusal there are no bytes to compare or to lay out
        // again, and the checks below would only repeat the failure.
        ASSERT_TRUE(out.ok) << out.refused;
        EXPECT_EQ(out.bytes, c.emulator);
        EXPECT_EQ(out.said, "GBA save as the console keeps it: " + c.kind + "; gave those " + c.size + " for emulators");
        // The same description as in the read's sentence, but without the part that says what was
        // given, since recognising a layout converts nothing.
        EXPECT_EQ(quorvane::recognisedLayout(console.data(), console.size()), "GBA save as the console keeps it: " + c.kind);
        EXPECT_TRUE(quorvane::isGbaSave(console.data(), console.size()));
        // auto takes the same way for a buffer of this size.
        EXPECT_EQ(forEmulator(Layout{System::automatic, std::nullopt}, console).bytes, c.emulator);

        // Going back, nothing but the bytes is handed over, so their number must name the region:
        // 512 and 0x2000 bytes go to 0x20000, while 0x8000, 0x10000 and 0x20000 bytes go to
        // 0x00000.
        const LaidOut back = forConsole(gba(), out.bytes);
        ASSERT_TRUE(back.ok) << back.refused;
        EXPECT_EQ(back.bytes, console) << "not the console's bytes again";
        // Searched for rather than compared whole, because the sentence goes on after the kind
        // with the size of the buffer and its filler.
        EXPECT_NE(back.said.find("laid out as the console keeps a GBA save: " + c.kind), std::string::npos)
            << back.said;
    }
}

// A trailer makes the file 16 bytes longer than its kind, for example 528 bytes for a 512-byte
// EEPROM save. 32 KiB is absent from the sizes because GbaRefusals expects that size with a
// trailer to be refused.
TEST(Layout, GbaClockTrailersAreRemovedAndSaid) {
    for (size_t size : {size_t{512}, size_t{0x2000}, size_t{0x10000}, size_t{0x20000}}) {
        SCOPED_TRACE(size);
        const Bytes s = save(size, 10);
        const Bytes withClock = concat(s, randomBytes(16, 11));
        const LaidOut laid = forConsole(gba(), withClock);
        ASSERT_TRUE(laid.ok) << laid.refused;
        // The expected buffer is built from the save alone. Were the trailer copied along, a
        // 512-byte save would leave 16 stray bytes at 0x20200, and an 8 KiB one would run past the
        // end of the buffer.
        EXPECT_EQ(laid.bytes, gbaBuffer(s, size <= 0x2000 ? kEeprom : 0));
        const std::string removed = "; its 16-byte clock trailer removed";
        // Must come before the substr below: the sizes are unsigned, so with a shorter sentence
        // the subtraction would wrap round and substr would throw instead of reporting a failure.
        ASSERT_GT(laid.said.size(), removed.size());
        EXPECT_EQ(laid.said.substr(laid.said.size() - removed.size()), removed);
        // The same save without a trailer must not mention a clock, or the note would tell of a
        // removal that did not take place.
        EXPECT_EQ(forConsole(gba(), s).said.find("clock"), std::string::npos);
    }
}

TEST(Layout, GbaRefusals) {
    // An EEPROM save with a single byte changed in the other region. Even 0x00 counts as data
    // there, since only 0xFF means erased, so the buffer holds data in both regions and no rule
    // can choose between them.
    Bytes both = gbaBuffer(save(0x2000, 12), kEeprom);
    both[0x100] = 0x00;
    struct Case {
        std::string what;
        // Picks the direction: true reads the console's bytes for an emulator, false lays an
        // emulator's bytes out for the console.
        bool toEmulator;
        Bytes bytes;
        std::string refused;
    };
    // The sizes sit just off the accepted ones. 139265 bytes of 0xFF must be refused for their
    // size and not as erased, which shows that the size is looked at first. 32784 is 32 KiB plus
    // 16, the one trailer size that is not accepted, and 139266 is two bytes more than a finished
    // buffer.
    const std::vector<Case> cases = {
        {"data in both regions", true, both,
         "GBA save as the console keeps it, with data both at 0x00000 (SRAM or Flash) and at 0x20000 (EEPROM): "
         "which one is the save cannot be told; nothing written"},
        {"erased", true, Bytes(kBuffer, 0xFF),
         "GBA save as the console keeps it, erased (every byte 0xFF): it holds no save; nothing written"},
        {"not the console's size", true, save(0x2000, 13),
         "not a GBA save as the console keeps it (8192 bytes, not 139264); nothing written"},
        {"one byte more than the buffer", true, Bytes(kBuffer + 1, 0xFF),
         "not a GBA save as the console keeps it (139265 bytes, not 139264); nothing written"},
        {"a size of no kind", false, save(1000, 14),
         "1000 bytes fits no GBA save (512 bytes, 8, 32, 64 or 128 KiB, or one of them with a 16-byte clock "
         "trailer); nothing written"},
        {"32 KiB with a trailer, which no emulator writes", false, save(0x8000 + 16, 15),
         "32784 bytes fits no GBA save (512 bytes, 8, 32, 64 or 128 KiB, or one of them with a 16-byte clock "
         "trailer); nothing written"},
        {"larger than the buffer", false, save(kBuffer + 2, 16),
         "139266 bytes fits no GBA save (512 bytes, 8, 32, 64 or 128 KiB, or one of them with a 16-byte clock "
         "trailer); nothing written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LaidOut l = c.toEmulator ? forEmulator(gba(), c.bytes) : forConsole(gba(), c.bytes);
        EXPECT_FALSE(l.ok);
        // A refusal hands back no bytes at all, so a caller that overlooks `ok` has no
        // half-converted save to write.
        EXPECT_EQ(l.bytes, Bytes{});
        EXPECT_EQ(l.refused, c.refused);
    }
    // A size beyond any layout is refused without its bytes being looked at.
    EXPECT_FALSE(quorvane::forEmulator(gba(), nullptr, size_t{1} << 30).ok);
    // The null pointer is the test: with a claimed size of 1 GiB, a function that touched the
    // bytes before comparing the size would crash here.
    EXPECT_FALSE(quorvane::forConsole(genesis(), nullptr, size_t{1} << 30).ok);
    // Without a system, and with auto for other sizes, the bytes stay as they are.
    const Bytes other = save(0x2000, 17);
    // The same buffer that an explicit GBA read refuses as ambiguous passes through untouched
    // here, because without a system nobody asked for a layout.
    EXPECT_EQ(forEmulator(Layout{}, both).bytes, both);
    // 8 KiB is a valid EEPROM size, yet automatic leaves it alone in both directions, as it is not
    // the size of the console's buffer.
    EXPECT_EQ(forEmulator(Layout{System::automatic, std::nullopt}, other).bytes, other);
    EXPECT_EQ(forConsole(Layout{System::automatic, std::nullopt}, other).bytes, other);
    // A buffer laid out already is kept as it is, and said so.
    const LaidOut again = forConsole(gba(), both);
    // Here the size alone decides: `both` has the 139264 bytes of a finished buffer, so a write
    // keeps it even though a read could not tell which region holds the save.
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.bytes, both);
    EXPECT_NE(again.said, "");
}

// Each style is read from the same console buffer and then written back twice, and both ways must
// restore that buffer byte for byte.
TEST(Layout, GenesisThreeStylesBothWaysAndBack) {
    // A small save that leaves filler behind it, and the largest one, which leaves none. With
    // 0x8000 bytes both filler lengths below come to 0, so the upper limit is tested as well.
    for (size_t saveSize : {size_t{0x2000}, size_t{0x8000}}) {
        const Bytes compact = save(saveSize, 20 + static_cast<uint32_t>(saveSize));
        const Bytes console = genesisBuffer(compact);
        struct Case {
            GenesisStyle style;
            Bytes emulator;
        };
        // A read gives the full size of its style and does not trim the filler. For a save of
        // 0x2000 bytes, compact is those plus 0x6000 of 0xFF, 32 KiB in all, and doubled is 0x4000
        // bytes plus 0xC000 of 0xFF, 64 KiB in all.
        const std::vector<Case> cases = {
            {GenesisStyle::odd, console},
            {GenesisStyle::compact, concat(compact, Bytes(0x8000 - saveSize, 0xFF))},
            {GenesisStyle::doubled, concat(doubledOf(compact), Bytes(kGenesis - 2 * saveSize, 0xFF))},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(saveSize) + " bytes, style " + std::to_string(static_cast<int>(c.style)));
            const LaidOut out = forEmulator(genesis(c.style), console);
            ASSERT_TRUE(out.ok) << out.refused;
            EXPECT_EQ(out.bytes, c.emulator);
            EXPECT_NE(out.said, "");
            // Back, with the style named and with it told from the bytes.
            for (const std::optional<GenesisStyle>& given : {std::optional<GenesisStyle>(c.style),
                                                             std::optional<GenesisStyle>()}) {
                // What goes back in is the padded output, not the bare save. Its padding is 0xFF
                // like the console's own filler, so laying it out as well changes nothing in the
                // buffer.
                const LaidOut back = forConsole(genesis(given), out.bytes);
                ASSERT_TRUE(back.ok) << back.refused;
                EXPECT_EQ(back.bytes, console) << "not the console's bytes again";
            }
        }
        // The default read keeps the console's own layout.
        EXPECT_EQ(forEmulator(genesis(), console).bytes, console);
    }
}

// No style is given here, so it has to be found from the bytes. Apart from the erased one, the
// inputs all hold the same 0x1000-byte save and must end in the same console buffer.
TEST(Layout, GenesisEmulatorStylesAreRecognised) {
    const Bytes compact = save(0x1000, 30);
    const Bytes console = genesisBuffer(compact);
    // An odd-byte save an emulator cut short at its last data byte, and one
    // whose even bytes are 0x00: both the console's layout.
    const Bytes trimmed(console.begin(), console.begin() + 0x2000);
    // Only the first 0x2000 bytes are kept, which reach the last data byte at 0x1FFF. Their even
    // bytes become 0x00, yet the expected result is still `console`, so a write must turn them
    // into the console's 0xFF rather than copy them.
    Bytes zeroEven = trimmed;
    for (size_t i = 0; i < zeroEven.size(); i += 2)
        zeroEven[i] = 0x00;
    struct Case {
        std::string what;
        Bytes emulator;
        std::string style;
    };
    // An erased save fits more than one style, but each of them gives the same 64 KiB of 0xFF. It
    // can therefore be accepted and called odd-byte, unlike the mix of 0x00 and 0xFF that
    // GenesisRefusals expects to be refused.
    const std::vector<Case> cases = {
        {"compact", compact, "compact"},
        {"doubled", doubledOf(compact), "doubled"},
        {"odd, trimmed", trimmed, "odd-byte"},
        {"odd, even bytes 0x00", zeroEven, "odd-byte"},
        {"erased", Bytes(0x2000, 0xFF), "odd-byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LaidOut l = forConsole(genesis(), c.emulator);
        ASSERT_TRUE(l.ok) << l.refused;
        EXPECT_EQ(l.bytes, c.what == "erased" ? Bytes(kGenesis, 0xFF) : console);
        // The size in the sentence is that of the file given, not of the save inside it: the
        // compact file says 4 KiB, and the doubled and odd-byte ones say 8 KiB for the same data.
        EXPECT_EQ(l.said, "laid out as the console keeps a Genesis save: the " + c.style + " save of " +
                              (c.emulator.size() % 1024 == 0 ? std::to_string(c.emulator.size() / 1024) + " KiB"
                                                             : std::to_string(c.emulator.size()) + " bytes") +
                              " on the odd bytes of 64 KiB of 0xFF");
    }
    // The wording stays careful because the buffer carries no mark of its own: only its size and
    // its 0xFF even bytes speak for a Genesis save.
    EXPECT_EQ(quorvane::recognisedLayout(console.data(), console.size()),
              "Genesis save as the console keeps it, it seems: an 8-bit save on the odd bytes of 64 KiB");
    // Random bytes of the right size have data on their even bytes too, so 64 KiB alone must not
    // be enough to be recognised.
    const Bytes notGenesis = save(kGenesis, 31);
    EXPECT_EQ(quorvane::recognisedLayout(notGenesis.data(), notGenesis.size()), "");
}

TEST(Layout, GenesisRefusals) {
    const Bytes console = genesisBuffer(save(0x1000, 40));
    // One stray byte at an even position, 0x10, in an otherwise correct buffer. The read must name
    // that position, as 0x00010, so the check has to look at the even bytes one by one.
    Bytes evenData = console;
    evenData[0x10] = 0x12;
    // 0x21 is the second byte of the pair that starts at 0x20. Flipping a bit makes the two differ
    // whatever the random data was, and the sentence must name both positions.
    Bytes notDoubled = doubledOf(save(0x1000, 41));
    notDoubled[0x21] ^= 1;
    // 0x100 bytes of 0x00 followed by 0xFF. The bytes of each pair match, as in a doubled save,
    // and the even ones hold only values that an odd-byte save may have there, so nothing tells
    // the styles apart. The styles would lay it out differently, hence a refusal and not a guess.
    Bytes onlyBlanks(0x1000, 0xFF);
    std::fill(onlyBlanks.begin(), onlyBlanks.begin() + 0x100, 0x00);
    struct Case {
        std::string what;
        bool toEmulator;
        Layout layout;
        Bytes bytes;
        std::string refused;
    };
    // The limits are tested one byte over: 65537 for a write without a style, and 32769 for a
    // compact one, since compact bytes take twice their number in the buffer. Five equal bytes are
    // refused as doubled for their odd count alone, as the last one has no partner.
    const std::vector<Case> cases = {
        {"read, not 64 KiB", true, genesis(), save(0x8000, 42),
         "not a Genesis save as the console keeps it (32768 bytes, not 65536); nothing written"},
        {"read compact, data on an even byte", true, genesis(GenesisStyle::compact), evenData,
         "holds data on its even bytes (at 0x00010), which the console leaves 0xFF: not a Genesis save as the "
         "console keeps it; nothing written"},
        {"read doubled, data on an even byte", true, genesis(GenesisStyle::doubled), evenData,
         "holds data on its even bytes (at 0x00010), which the console leaves 0xFF: not a Genesis save as the "
         "console keeps it; nothing written"},
        {"write, larger than the buffer", false, genesis(), save(kGenesis + 1, 43),
         "65537 bytes is larger than a Genesis save (at most 65536 bytes, or 32768 compact); nothing written"},
        {"write compact, larger than half the buffer", false, genesis(GenesisStyle::compact), save(0x8001, 44),
         "32769 bytes is larger than a compact Genesis save (at most 32768 bytes); nothing written"},
        {"write odd, data on an even byte", false, genesis(GenesisStyle::odd), evenData,
         "holds data on its even bytes: not the odd-byte layout; nothing written"},
        {"write doubled, a pair that differs", false, genesis(GenesisStyle::doubled), notDoubled,
         "not doubled: bytes 0x00020 and 0x00021 differ; nothing written"},
        {"write doubled, an odd number of bytes", false, genesis(GenesisStyle::doubled), Bytes(5, 0x11),
         "not doubled: it has an odd number of bytes; nothing written"},
        {"write, only 0x00 and 0xFF: any style could be meant", false, genesis(), onlyBlanks,
         "its layout cannot be told (it holds only 0x00 and 0xFF): name it odd, compact or doubled; nothing "
         "written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LaidOut l = c.toEmulator ? forEmulator(c.layout, c.bytes) : forConsole(c.layout, c.bytes);
        EXPECT_FALSE(l.ok);
        EXPECT_EQ(l.bytes, Bytes{});
        EXPECT_EQ(l.refused, c.refused);
    }
    // Named, the ambiguous save is laid out as asked.
    EXPECT_TRUE(forConsole(genesis(GenesisStyle::compact), onlyBlanks).ok);
}

// ---- through files ------------------------------------------------------------

class LayoutFiles : public ConvertTest {};

// Written for the console and read back for an emulator: the emulator's
// bytes again, the console's buffer in the container, each step said.
TEST_F(LayoutFiles, WriteThenReadGivesTheSaveBack) {
    // Ends in 0xFF on purpose: if a step on the way through the container trimmed trailing 0xFF,
    // the save would come back shorter and the comparisons below would fail.
    const Bytes eeprom = save(0x2000, 50, true);
    writeBytes(kSave, eeprom);
    quorvane::WriteOptions write;
    write.layout = gba();
    const Outcome w = quorvane::writeInPlace(kSave, write);
    ASSERT_EQ(w.kind, Kind::done) << w.sentence;
    EXPECT_EQ(w.layoutNote, "Zelda.srm: laid out as the console keeps a GBA save: EEPROM, 8 KiB at 0x20000 in "
                            "136 KiB of 0xFF");
    // What the container wraps is the whole 136 KiB buffer and not the 8 KiB that were in the
    // file, since the layout is applied before the wrapping.
    EXPECT_EQ(unwrapped(kSave), gbaBuffer(eeprom, kEeprom));
    EXPECT_FALSE(fs::exists(kWork));

    quorvane::ReadOptions read;
    read.layout = gba();
    const Outcome r = quorvane::readOut(kSave, "Zelda.sav", read);
    ASSERT_EQ(r.kind, Kind::done) << r.sentence;
    EXPECT_EQ(readBytes("Zelda.sav"), eeprom);
    EXPECT_EQ(r.layoutNote, "Zelda.srm: GBA save as the console keeps it: EEPROM, 8 KiB at 0x20000; gave those 8 KiB "
                            "for emulators");
    // The hint proposes a layout to someone who gave none; here one was given, so there is nothing
    // left to propose.
    EXPECT_EQ(r.hint, "");
    EXPECT_EQ(quorvane::readPlain(kSave, read).bytes, eeprom);
    // The container's bytes are handed over from memory this time. Both temporaries from readBytes
    // live until the whole call expression ends, so the pointer stays valid while plainOf works.
    const quorvane::Converted laidOut =
        quorvane::plainOf(kSave, "Zelda.sav", readBytes(kSave).data(), readBytes(kSave).size(), read);
    EXPECT_EQ(laidOut.bytes, eeprom);
    EXPECT_FALSE(laidOut.crc.has_value()) << "the header's CRC-32 is not that of the bytes laid out";

    // As stored: the console's buffer, with the hint that names the way.
    const Outcome stored = quorvane::readOut(kSave, "as-stored.bin");
    EXPECT_EQ(stored.kind, Kind::done);
    EXPECT_EQ(readBytes("as-stored.bin"), gbaBuffer(eeprom, kEeprom));
    // A read without a layout gives the stored buffer unchanged, but names the option that would
    // have given the emulator's save.
    EXPECT_EQ(stored.hint, "Zelda.srm: GBA save as the console keeps it: EEPROM, 8 KiB at 0x20000; --system gba "
                           "gives the save emulators use");
    EXPECT_EQ(stored.layoutNote, "");
    EXPECT_EQ(quorvane::inspect(kSave).layout, "GBA save as the console keeps it: EEPROM, 8 KiB at 0x20000");

    // The size after the layout; a cut of the console's buffer names the way too.
    read.size = quorvane::PlainSize{0x4000, 0xFF};
    // Shows the order of the steps: the layout first gives 8 KiB, which then grow to 0x4000 with
    // 0x2000 bytes of 0xFF. If the size came first, the buffer would be cut to 16 KiB, which the
    // GBA layout refuses.
    EXPECT_EQ(quorvane::readPlain(kSave, read).bytes, concat(eeprom, Bytes(0x2000, 0xFF)));
    quorvane::ReadOptions cut;
    // No layout is set, so the cut applies to the stored buffer. Only bytes equal to the given
    // 0x00 may be dropped, and the region behind the first 8 KiB is 0xFF, so the cut is refused
    // and the sentence carries the hint.
    cut.size = quorvane::PlainSize{0x2000, 0x00};
    const Outcome refused = quorvane::readOut(kSave, "cut.bin", cut);
    EXPECT_EQ(refused.kind, Kind::cutRefused);
    EXPECT_EQ(refused.sentence,
              "Zelda.srm: cutting it from 139264 to 8192 bytes would drop bytes that are not 0x00; nothing written "
              "(GBA save as the console keeps it: EEPROM, 8 KiB at 0x20000; --system gba gives the save emulators "
              "use, --force cuts all the same)");
    EXPECT_FALSE(fs::exists("cut.bin"));
}

// A layout that cannot be applied leaves every file as it was.
TEST_F(LayoutFiles, RefusalsChangeNothing) {
    const Bytes odd = save(1000, 51);
    writeBytes(kSave, odd);
    quorvane::WriteOptions write;
    write.layout = gba();
    const Outcome w = quorvane::writeInPlace(kSave, write);
    EXPECT_EQ(w.kind, Kind::layoutRefused);
    EXPECT_EQ(w.sentence, "Zelda.srm: 1000 bytes fits no GBA save (512 bytes, 8, 32, 64 or 128 KiB, or one of them "
                          "with a 16-byte clock trailer); nothing written");
    EXPECT_EQ(readBytes(kSave), odd);
    // The save is the only file left in the folder, so a refused write leaves no work file behind.
    EXPECT_EQ(treeOf(dir_), std::vector<std::string>{kSave});

    // A container is one already, whatever the layout.
    writeBytes(kSave, compressedOf(odd));
    // The 1000 bytes inside would be refused by the layout as well, so this answer shows that the
    // check for a container comes first.
    EXPECT_EQ(quorvane::writeInPlace(kSave, write).kind, Kind::alreadyContainer);

    quorvane::ReadOptions read;
    read.layout = gba();
    // The output exists beforehand with known bytes, so the checks below can tell an output left
    // alone from one emptied or replaced.
    writeBytes("Game.out", Bytes{1, 2, 3});
    const Outcome r = quorvane::readOut(kSave, "Game.out", read);
    EXPECT_EQ(r.kind, Kind::layoutRefused);
    EXPECT_EQ(r.sentence, "Zelda.srm: not a GBA save as the console keeps it (1000 bytes, not 139264); nothing written");
    EXPECT_EQ(readBytes("Game.out"), (Bytes{1, 2, 3}));
    EXPECT_EQ(strayTemporaries(dir_), std::vector<std::string>{});
    // A payload too large for any layout is refused by its size alone.
    writeBytes(kSave, compressedOf(Bytes(kBuffer * 3, 0xFF)));
    // Three times the buffer is 417792 bytes. They are all 0xFF, so a check of the content would
    // call them erased; the sentence must speak of the size instead.
    EXPECT_EQ(quorvane::readOut(kSave, "Game.out", read).sentence,
              "Zelda.srm: not a GBA save as the console keeps it (417792 bytes, not 139264); nothing written");
    EXPECT_EQ(readBytes("Game.out"), (Bytes{1, 2, 3}));
}

// A batch lays out each save alone: one refusal does not stop the others.
TEST_F(LayoutFiles, ABatchLaysOutEachSave) {
    const Bytes compact = save(0x2000, 52);
    writeBytes("a.srm", compact);
    writeBytes("b.srm", doubledOf(compact));
    writeBytes("c.srm", save(kGenesis + 2, 53));
    quorvane::WriteOptions write;
    write.layout = genesis();
    // The style is left open, so it is found for each file: a.srm is compact and b.srm doubled.
    // c.srm has 65538 bytes, two over the limit, and its refusal must appear in its own place in
    // the results.
    const std::vector<Outcome> w = quorvane::writeInPlace({"a.srm", "b.srm", "c.srm"}, write);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].kind, Kind::done);
    EXPECT_EQ(w[1].kind, Kind::done);
    EXPECT_EQ(w[2].kind, Kind::layoutRefused);
    EXPECT_EQ(unwrapped("a.srm"), genesisBuffer(compact));
    EXPECT_EQ(unwrapped("b.srm"), genesisBuffer(compact));

    quorvane::ReadOptions read;
    read.layout = genesis(GenesisStyle::compact);
    const std::vector<Outcome> r = quorvane::readOut({{"a.srm", "a.out"}, {"b.srm", "b.out"}}, {}, read);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].kind, Kind::done) << r[0].sentence;
    // A compact read gives 32 KiB whatever the size of the save, here 0x2000 bytes of data and
    // 0x6000 of 0xFF.
    EXPECT_EQ(readBytes("a.out"), concat(compact, Bytes(0x6000, 0xFF)));
    // b.srm went in doubled and comes out compact: once laid out for the console, a save keeps no
    // trace of the style it came in.
    EXPECT_EQ(readBytes("b.out"), readBytes("a.out"));
}

}  // namespace
}  // namespace converttest
