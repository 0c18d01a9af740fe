#include "Layout.h"

#include <algorithm>
#include <cstdio>

#include "Guarded.h"

namespace quorvane {

namespace {

constexpr uint8_t kErased = 0xFF;
constexpr size_t kEepromSmall = 512;
// Exactly the length of the EEPROM region: 0x22000 - 0x20000 = 0x2000.
constexpr size_t kEepromLarge = 0x2000;
// Only a file's size reveals a trailer; its bytes are never examined.
constexpr size_t kClockTrailer = 16;
// 32768 bytes: each compact byte takes two bytes of the buffer.
constexpr size_t kGenesisCompactMost = kGenesisBufferSize / 2;

// KiB is used for exact multiples only, so no size is rounded: 8192 gives "8 KiB", 1536 gives
// "1536 bytes".
std::string sizeText(size_t n) {
    if (n >= 1024 && n % 1024 == 0)
        return std::to_string(n / 1024) + " KiB";
    return std::to_string(n) + " bytes";
}

std::string offsetText(size_t at) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%05zX", at);
    return text;
}

// True for an empty range, which genesisForConsole relies on for a save of no bytes.
bool allErased(const uint8_t* from, const uint8_t* to) {
    return std::all_of(from, to, [](uint8_t b) { return b == kErased; });
}

// Where a GBA buffer holds its save.
struct GbaSave {
    enum What { erased, sramOrFlash, eeprom, both } what = erased;
    // An erased or ambiguous buffer keeps offset and size at 0, so callers must check `what`
    // before they use either.
    size_t offset = 0;
    size_t size = 0;
};

// The rules that tell the kind from which region holds bytes other than
// 0xFF. The EEPROM's size follows from its region alone, so an 8 KiB save
// that ends in 0xFF still comes out whole.
GbaSave gbaSaveIn(const uint8_t* data) {
    const uint8_t* eeprom = data + kGbaEepromOffset;
    const bool inMain = !allErased(data, eeprom);
    const bool inEeprom = !allErased(eeprom, data + kGbaBufferSize);
    GbaSave s;
    if (inMain && inEeprom) {
        s.what = GbaSave::both;
    } else if (inMain) {
        s.what = GbaSave::sramOrFlash;
        // base() points just past the last byte that is not 0xFF, so `last` is a length, not an
        // index. Data ending at 0x7FFF gives 0x8000 and the 32 KiB kind; one byte more gives
        // 0x8001 and 64 KiB. The search cannot come back empty, because inMain is true here.
        const size_t last = static_cast<size_t>(
            std::find_if(std::make_reverse_iterator(eeprom), std::make_reverse_iterator(data),
                         [](uint8_t b) { return b != kErased; })
                .base() - data);
        // Smallest first, so the first kind that holds the data wins. The region is 0x20000 bytes
        // long, so the last kind fits whatever the others do not.
        for (size_t kind : {size_t{0x8000}, size_t{0x10000}, size_t{0x20000}})
            if (last <= kind) {
                s.size = kind;
                break;
            }
    } else if (inEeprom) {
        s.what = GbaSave::eeprom;
        s.offset = kGbaEepromOffset;
        // One byte other than 0xFF at 0x20200 or later makes it the 8 KiB kind; otherwise the
        // first 512 bytes are the save.
        s.size = allErased(eeprom + kEepromSmall, data + kGbaBufferSize) ? kEepromSmall : kEepromLarge;
    }
    return s;
}

// Call it for a single save only: any kind but eeprom is worded as SRAM or Flash, so callers turn
// erased and both away first.
std::string gbaKindText(const GbaSave& s) {
    return std::string(s.what == GbaSave::eeprom ? "EEPROM" : "SRAM or Flash") + ", " + sizeText(s.size) +
           " at " + offsetText(s.offset);
}

const char* const kGbaKept = "GBA save as the console keeps it";
const char* const kGenesisKept = "Genesis save as the console keeps it";

LaidOut refuse(const std::string& why) {
    LaidOut l;
    l.refused = why + "; nothing written";
    return l;
}

// Takes the bytes by value, so a caller can move a finished buffer in without copying it.
LaidOut gave(std::vector<uint8_t> bytes, const std::string& said) {
    LaidOut l;
    l.ok = true;
    l.bytes = std::move(bytes);
    l.said = said;
    return l;
}

// The empty text tells the caller that nothing was done to the bytes.
LaidOut unchanged(const uint8_t* data, size_t size) {
    return gave(std::vector<uint8_t>(data, data + size), std::string());
}

LaidOut gbaForEmulator(const uint8_t* data, size_t size) {
    // Must stay ahead of any use of `data`: forEmulator passes a null pointer for sizes above the
    // limit.
    if (size != kGbaBufferSize)
        return refuse("not a GBA save as the console keeps it (" + std::to_string(size) + " bytes, not " +
                      std::to_string(kGbaBufferSize) + ")");
    const GbaSave s = gbaSaveIn(data);
    switch (s.what) {
    case GbaSave::erased:
        return refuse(std::string(kGbaKept) + ", erased (every byte 0xFF): it holds no save");
    case GbaSave::both:
        return refuse(std::string(kGbaKept) + ", with data both at 0x00000 (SRAM or Flash) and at " +
                      offsetText(kGbaEepromOffset) + " (EEPROM): which one is the save cannot be told");
    case GbaSave::sramOrFlash:
    case GbaSave::eeprom:
        break;
    }
    // The range stays inside the buffer: the furthest it reaches is 0x20000 + 0x2000 = 0x22000,
    // the buffer's end.
    return gave(std::vector<uint8_t>(data + s.offset, data + s.offset + s.size),
                std::string(kGbaKept) + ": " + gbaKindText(s) + "; gave those " + sizeText(s.size) +
                    " for emulators");
}

LaidOut gbaForConsole(const uint8_t* data, size_t size) {
    // Recognised by size alone, so laying out a save a second time changes nothing. The contents
    // are not judged here, and even an erased buffer passes.
    if (size == kGbaBufferSize)
        return gave(std::vector<uint8_t>(data, data + size),
                    "laid out as the console keeps a GBA save already; kept as it is");
    size_t save = size;
    bool trailer = false;
    // The match is exact: 65552 bytes is 65536 + 16, so `save` becomes 65536 and the rest counts
    // as the trailer.
    for (size_t kind : {kEepromSmall, kEepromLarge, size_t{0x10000}, size_t{0x20000}})
        if (size == kind + kClockTrailer) {
            save = kind;
            trailer = true;
        }
    size_t offset = 0;
    // The size alone decides the region: 512 bytes and 8 KiB go to 0x20000, the larger kinds to
    // the start.
    switch (save) {
    case kEepromSmall:
    case kEepromLarge:
        offset = kGbaEepromOffset;
        break;
    case 0x8000:
    case 0x10000:
    case 0x20000:
        break;
    default:
        return refuse(std::to_string(size) +
                      " bytes fits no GBA save (512 bytes, 8, 32, 64 or 128 KiB, or one of them with a "
                      "16-byte clock trailer)");
    }
    // Any other filler would count as data when gbaSaveIn reads the buffer back, and the kind
    // could no longer be told.
    std::vector<uint8_t> buffer(kGbaBufferSize, kErased);
    // Copies `save` bytes, not `size`, which is what leaves a trailer out.
    std::copy(data, data + save, buffer.begin() + static_cast<long>(offset));
    GbaSave s;
    s.what = offset == 0 ? GbaSave::sramOrFlash : GbaSave::eeprom;
    s.offset = offset;
    s.size = save;
    std::string said = "laid out as the console keeps a GBA save: " + gbaKindText(s) + " in " +
                       sizeText(kGbaBufferSize) + " of 0xFF";
    if (trailer)
        said += "; its 16-byte clock trailer removed";
    return gave(std::move(buffer), said);
}

// Looser than the check in genesisForEmulator: 0x00 passes as well as 0xFF, even mixed. Those
// bytes are not carried over, since the new buffer has 0xFF in their places.
bool evenBytesBlank(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; i += 2)
        if (data[i] != 0xFF && data[i] != 0x00)
            return false;
    return true;
}

// The first pair of bytes that differ, or size when every pair is equal.
size_t firstUnequalPair(const uint8_t* data, size_t size) {
    // The last byte has no partner. Its index is never equal to size, so an odd length never
    // counts as doubled.
    if (size % 2 != 0)
        return size - 1;
    for (size_t i = 0; i < size; i += 2)
        if (data[i] != data[i + 1])
            return i;
    return size;
}

const char* styleName(GenesisStyle style) {
    switch (style) {
    case GenesisStyle::odd:
        return "odd-byte";
    case GenesisStyle::compact:
        return "compact";
    case GenesisStyle::doubled:
        return "doubled";
    }
    return "";
}

LaidOut genesisForEmulator(GenesisStyle style, const uint8_t* data, size_t size) {
    if (size != kGenesisBufferSize)
        return refuse("not a Genesis save as the console keeps it (" + std::to_string(size) + " bytes, not " +
                      std::to_string(kGenesisBufferSize) + ")");
    // The even bytes need no check in this style, since none of them is dropped.
    if (style == GenesisStyle::odd)
        return gave(std::vector<uint8_t>(data, data + size),
                    std::string(kGenesisKept) + " (the save on the odd bytes of 64 KiB), as it is");
    // Only the odd bytes are the save; dropping an even one would lose data.
    for (size_t i = 0; i < size; i += 2)
        if (data[i] != kErased)
            return refuse("holds data on its even bytes (at " + offsetText(i) +
                          "), which the console leaves 0xFF: not a Genesis save as the console keeps it");
    std::vector<uint8_t> out;
    out.reserve(style == GenesisStyle::compact ? size / 2 : size);
    // From FF 12 FF 34, compact gives 12 34 and doubled gives 12 12 34 34.
    for (size_t i = 1; i < size; i += 2) {
        out.push_back(data[i]);
        if (style == GenesisStyle::doubled)
            out.push_back(data[i]);
    }
    // Taken before the move: the order in which the arguments below are evaluated is not fixed,
    // and `out` may already be empty when the text is built.
    const size_t n = out.size();
    return gave(std::move(out), std::string(kGenesisKept) + ": gave its odd bytes " +
                                    (style == GenesisStyle::doubled ? "each twice" : "alone") + ", " + sizeText(n) +
                                    " " + styleName(style));
}

// A style that is given is checked against the bytes rather than taken on trust; with none given,
// the bytes choose. An empty save passes both tests, counts as odd and yields a buffer of nothing
// but 0xFF.
LaidOut genesisForConsole(const std::optional<GenesisStyle>& given, const uint8_t* data, size_t size) {
    if (size > kGenesisBufferSize)
        return refuse(std::to_string(size) + " bytes is larger than a Genesis save (at most " +
                      std::to_string(kGenesisBufferSize) + " bytes, or " + std::to_string(kGenesisCompactMost) +
                      " compact)");
    const bool odd = evenBytesBlank(data, size);
    const size_t unequal = firstUnequalPair(data, size);
    const bool doubled = unequal == size;
    // The fallback when neither pattern fits. No pattern in the bytes marks a compact save, so a
    // given compact style is held to its size limit only.
    GenesisStyle style = GenesisStyle::compact;
    if (given) {
        style = *given;
        if (style == GenesisStyle::odd && !odd)
            return refuse("holds data on its even bytes: not the odd-byte layout");
        if (style == GenesisStyle::doubled && size % 2 != 0)
            return refuse("not doubled: it has an odd number of bytes");
        if (style == GenesisStyle::doubled && !doubled)
            return refuse("not doubled: bytes " + offsetText(unequal) + " and " + offsetText(unequal + 1) +
                          " differ");
    } else if (odd || doubled) {
        // Odd and doubled give the same bytes where both fit; a save of
        // nothing but 0x00 and 0xFF may as well be compact, which gives others.
        const bool onlyBlanks = std::all_of(data, data + size, [](uint8_t b) { return b == 0x00 || b == 0xFF; });
        // An erased save is no puzzle: each of the three styles turns it into the same buffer of
        // 0xFF.
        const bool erased = allErased(data, data + size);
        // Four bytes of 0x00 would fill two odd bytes as odd or doubled, but four as compact.
        // Above 32 KiB compact is impossible, so the doubt is gone.
        if (onlyBlanks && !erased && size <= kGenesisCompactMost)
            return refuse("its layout cannot be told (it holds only 0x00 and 0xFF): name it odd, compact "
                          "or doubled");
        style = odd ? GenesisStyle::odd : GenesisStyle::doubled;
    }
    // Also catches the fallback: a 64 KiB file that is neither odd nor doubled arrives here as
    // compact and is refused.
    if (style == GenesisStyle::compact && size > kGenesisCompactMost)
        return refuse(std::to_string(size) + " bytes is larger than a compact Genesis save (at most " +
                      std::to_string(kGenesisCompactMost) + " bytes)");
    std::vector<uint8_t> buffer(kGenesisBufferSize, kErased);
    switch (style) {
    case GenesisStyle::odd:
        // With an odd size the last byte sits on an even index and is left out; evenBytesBlank has
        // already found it blank.
        for (size_t i = 1; i < size; i += 2)
            buffer[i] = data[i];
        break;
    case GenesisStyle::compact:
        // The largest save allowed, 32768 bytes, ends at index 2 * 32767 + 1 = 65535, the buffer's
        // last byte.
        for (size_t i = 0; i < size; ++i)
            buffer[2 * i + 1] = data[i];
        break;
    case GenesisStyle::doubled:
        // One byte of each equal pair is enough: 12 12 34 34 becomes FF 12 FF 34.
        for (size_t i = 0; i < size; i += 2)
            buffer[i + 1] = data[i];
        break;
    }
    return gave(std::move(buffer), "laid out as the console keeps a Genesis save: the " + std::string(styleName(style)) +
                                       " save of " + sizeText(size) + " on the odd bytes of 64 KiB of 0xFF");
}

}  // namespace

// A system that is named applies at any size, so a save of the wrong size is refused with a reason
// instead of passing through unchanged.
bool layoutApplies(System system, size_t size) {
    switch (system) {
    case System::gba:
    case System::genesis:
        return true;
    case System::automatic:
        return size == kGbaBufferSize;
    case System::asStored:
        break;
    }
    return false;
}

LaidOut forEmulator(const Layout& layout, const uint8_t* data, size_t size) {
    return guarded([] { return refuse("out of memory"); }, [&] {
        if (!layoutApplies(layout.system, size))
            return unchanged(data, size);
        // Refused by the size alone, before the data is looked at.
        if (size > kLargestLaidOut && layout.system == System::genesis)
            return genesisForEmulator(GenesisStyle::odd, nullptr, size);
        if (size > kLargestLaidOut)
            return gbaForEmulator(nullptr, size);
        if (layout.system == System::genesis)
            return genesisForEmulator(layout.genesis.value_or(GenesisStyle::odd), data, size);
        return gbaForEmulator(data, size);
    });
}

LaidOut forConsole(const Layout& layout, const uint8_t* data, size_t size) {
    return guarded([] { return refuse("out of memory"); }, [&] {
        if (size > kLargestLaidOut && layout.system == System::gba)
            return gbaForConsole(nullptr, size);
        if (size > kLargestLaidOut && layout.system == System::genesis)
            return genesisForConsole(std::nullopt, nullptr, size);
        switch (layout.system) {
        case System::gba:
            return gbaForConsole(data, size);
        case System::genesis:
            return genesisForConsole(layout.genesis, data, size);
        case System::asStored:
        case System::automatic:
            break;
        }
        return unchanged(data, size);
    });
}

bool isGbaSave(const uint8_t* data, size_t size) {
    // Must come first: gbaSaveIn takes no size and reads the whole 0x22000 bytes.
    if (size != kGbaBufferSize)
        return false;
    const GbaSave s = gbaSaveIn(data);
    return s.what == GbaSave::sramOrFlash || s.what == GbaSave::eeprom;
}

std::string recognisedLayout(const uint8_t* data, size_t size) {
    // Without memory to say so, no layout is told.
    return guarded([] { return std::string(); }, [&] {
        if (size == kGbaBufferSize) {
            const GbaSave s = gbaSaveIn(data);
            switch (s.what) {
            case GbaSave::erased:
                return std::string(kGbaKept) + ", erased (every byte 0xFF)";
            case GbaSave::both:
                return std::string(kGbaKept) + ", with data both at 0x00000 (SRAM or Flash) and at " +
                       offsetText(kGbaEepromOffset) + " (EEPROM)";
            case GbaSave::sramOrFlash:
            case GbaSave::eeprom:
                return std::string(kGbaKept) + ": " + gbaKindText(s);
            }
        }
        // Other systems have saves of 64 KiB too: only the even bytes all
        // left 0xFF around data on the odd ones tell this layout.
        if (size == kGenesisBufferSize) {
            bool evenErased = true;
            bool oddData = false;
            for (size_t i = 0; i < size; i += 2) {
                evenErased = evenErased && data[i] == kErased;
                oddData = oddData || data[i + 1] != kErased;
            }
            if (evenErased && oddData)
                return std::string(kGenesisKept) + ", it seems: an 8-bit save on the odd bytes of 64 KiB";
        }
        return std::string();
    });
}

}  // namespace quorvane
