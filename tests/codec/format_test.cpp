// The container layout on disk: what the writer puts into the 24 header bytes,
// and what the reader demands of a header, case by case, with the rules on
// who owns the output block after each outcome.
#include "codec_test_support.h"

#include "DeflateScreen.h"

namespace codectest {
namespace {

class FormatTest : public TempDirTest {};

// Golden files, spelled out byte for byte.
TEST_F(FormatTest, StoredFilesAreLittleEndianByteForByte) {
    struct Case {
        const char* name;
        Bytes plain;
        Bytes file;
    };
    const Case cases[] = {
        {"one byte 'A'",
         {0x41},
         {0x52, 0x54, 0x4E, 0x35,  // RTN5
          0x01, 0x00,              // version
          0x00, 0x00,              // flags
          0x01, 0x00, 0x00, 0x00,  // unpackedSize
          0x00, 0x00, 0x00, 0x00,  // packedSize
          0x18, 0x00, 0x00, 0x00,  // dataOffset
          0x8B, 0x9E, 0xD9, 0xD3,  // crc32("A") = 0xD3D99E8B
          0x41}},
        {"nothing",
         {},
         {0x52, 0x54, 0x4E, 0x35, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = path("out.bin");
        cRetronData codec(name.c_str());
        ASSERT_EQ(writeFrom(codec, c.plain, false), RETRON_OK);
        EXPECT_EQ(readBytes(name), c.file);
    }
}

TEST_F(FormatTest, WriterFillsEveryHeaderField) {
    struct Case {
        const char* name;
        Bytes plain;
        bool compress;
    };
    const Case cases[] = {
        {"1 byte compressed", {0x5A}, true},
        {"1 byte stored", {0x5A}, false},
        {"empty compressed", {}, true},
        {"empty stored", {}, false},
        {"save-like 70000 compressed", saveLike(70000, 1), true},
        {"random 70000 stored", randomBytes(70000, 2), false},
        // Three distinct bytes in the size field, so their order shows.
        {"0x020304 bytes stored", Bytes(0x020304, 0xA5), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = path("c.bin");
        cRetronData codec(name.c_str());
        ASSERT_EQ(writeFrom(codec, c.plain, c.compress), RETRON_OK);
        const Bytes file = readBytes(name);
        ASSERT_GE(file.size(), 24u);
        EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{'R', 'T', 'N', '5'}));
        EXPECT_EQ(le32(file, 0), kMagic);
        EXPECT_EQ(le16(file, 4), 1u);
        EXPECT_EQ(le16(file, 6), c.compress ? 1u : 0u);
        EXPECT_EQ(le32(file, 8), c.plain.size());
        EXPECT_EQ(le32(file, 16), 24u);
        EXPECT_EQ(le32(file, 20), crcOf(c.plain));
        if (c.compress) {
            EXPECT_EQ(le32(file, 12), file.size() - 24);
        } else {
            EXPECT_EQ(le32(file, 12), 0u);
            EXPECT_EQ(Bytes(file.begin() + 24, file.end()), c.plain);
        }
    }
}

// What the reader hands out besides its status. A header refused outright
// stores nothing; a size that cannot be had, or that the file cannot hold
// (payload beyond its end, more than deflate can inflate to), stores the
// size and allocates nothing; a failure during decoding leaves the block.
enum class Hands { Nothing, SizeOnly, Block };

struct ReadCase {
    std::string name;
    Bytes file;
    int32_t status;
    Hands hands;
    int32_t size;  // what destBufSize receives, when it receives anything
    Bytes plain;   // the decoded bytes, when the status is 0
};

std::vector<ReadCase> readerCases() {
    const Bytes plain = saveLike(3000, 7);
    const Bytes z = zCompress(plain);
    const uint32_t crc = crcOf(plain);
    const auto n = static_cast<int32_t>(plain.size());
    const auto un = static_cast<uint32_t>(plain.size());
    const Bytes garbage = randomBytes(100, 99);

    Hdr stored;
    stored.unpackedSize = un;
    stored.crc = crc;
    Hdr packed = stored;
    packed.flags = 1;
    packed.packedSize = static_cast<uint32_t>(z.size());

    auto with = [](Hdr h, auto change) {
        change(h);
        return h;
    };
    auto file = [](const Hdr& h, const Bytes& rest) { return concat({headerBytes(h), rest}); };

    std::vector<ReadCase> v;
    auto ok = [&](std::string name, Bytes bytes, Bytes out) {
        const auto size = static_cast<int32_t>(out.size());
        v.push_back({std::move(name), std::move(bytes), RETRON_OK, Hands::Block, size, std::move(out)});
    };
    auto bad = [&](std::string name, Bytes bytes, int32_t status, Hands hands, int32_t size = 0) {
        v.push_back({std::move(name), std::move(bytes), status, hands, size, {}});
    };

    // version
    ok("stored, version 1", file(stored, plain), plain);
    ok("stored, version 0", file(with(stored, [](Hdr& h) { h.version = 0; }), plain), plain);
    ok("compressed, version 0", file(with(packed, [](Hdr& h) { h.version = 0; }), z), plain);
    bad("version 2", file(with(stored, [](Hdr& h) { h.version = 2; }), plain), RETRON_ERR_VERSION,
        Hands::Nothing);
    bad("version 0x0100 (a big-endian 1)", file(with(stored, [](Hdr& h) { h.version = 0x0100; }), plain),
        RETRON_ERR_VERSION, Hands::Nothing);
    bad("version 0xFFFF", file(with(packed, [](Hdr& h) { h.version = 0xFFFF; }), z), RETRON_ERR_VERSION,
        Hands::Nothing);
    // Nothing behind the header, and sizes that would otherwise fail: the
    // version is refused before any of that is looked at.
    bad("version 2 before sizes and payload",
        headerBytes(with(packed, [](Hdr& h) {
            h.version = 2;
            h.unpackedSize = 0xFFFFFFFF;
            h.packedSize = 0xFFFFFFFF;
            h.dataOffset = 0xFFFFFFFF;
        })),
        RETRON_ERR_VERSION, Hands::Nothing);

    // magic
    bad("magic off by one", file(with(stored, [](Hdr& h) { h.magic = kMagic + 1; }), plain),
        RETRON_ERR_INVALID, Hands::Nothing);
    bad("magic written big-endian (\"5NTR\")", file(with(stored, [](Hdr& h) { h.magic = 0x52544E35; }), plain),
        RETRON_ERR_INVALID, Hands::Nothing);
    bad("wrong magic checked before version",
        file(with(stored, [](Hdr& h) {
            h.magic = 0;
            h.version = 2;
        }),
             plain),
        RETRON_ERR_INVALID, Hands::Nothing);

    // short header
    bad("empty file", {}, RETRON_ERR_FILE, Hands::Nothing);
    bad("one byte", {0x52}, RETRON_ERR_FILE, Hands::Nothing);
    {
        Bytes h = headerBytes(stored);
        h.pop_back();
        bad("23 header bytes", h, RETRON_ERR_FILE, Hands::Nothing);
    }

    // flags
    ok("flags 0x0003 is compressed", file(with(packed, [](Hdr& h) { h.flags = 3; }), z), plain);
    ok("flags 0xFFFF is compressed", file(with(packed, [](Hdr& h) { h.flags = 0xFFFF; }), z), plain);
    ok("flags 0x0002 is stored", file(with(stored, [](Hdr& h) { h.flags = 2; }), plain), plain);
    ok("flags 0xFFFE is stored", file(with(stored, [](Hdr& h) { h.flags = 0xFFFE; }), plain), plain);
    ok("flags 0x0100 (a big-endian 1) is stored", file(with(stored, [](Hdr& h) { h.flags = 0x0100; }), plain),
       plain);

    // packedSize of a stored payload is never looked at
    for (uint32_t p : {1u, 1000000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu})
        ok("stored, packedSize " + std::to_string(p),
           file(with(stored, [p](Hdr& h) { h.packedSize = p; }), plain), plain);

    // dataOffset
    ok("stored, dataOffset 124 behind a gap",
       file(with(stored, [](Hdr& h) { h.dataOffset = 124; }), concat({garbage, plain})), plain);
    {
        const Bytes gap = randomBytes(4096 - 24, 5);
        ok("compressed, dataOffset 4096 behind a gap",
           file(with(packed, [](Hdr& h) { h.dataOffset = 4096; }), concat({gap, z})), plain);
    }
    bad("stored, dataOffset at end of file",
        file(with(stored, [&](Hdr& h) { h.dataOffset = 24 + un; }), plain), RETRON_ERR_FILE, Hands::SizeOnly, n);
    bad("stored, dataOffset beyond end of file",
        file(with(stored, [](Hdr& h) { h.dataOffset = 1 << 20; }), plain), RETRON_ERR_FILE, Hands::SizeOnly, n);
    bad("compressed, dataOffset beyond end of file",
        file(with(packed, [](Hdr& h) { h.dataOffset = 1 << 20; }), z), RETRON_ERR_FILE, Hands::SizeOnly, n);
    bad("stored, dataOffset 0x7FFFFFFF", file(with(stored, [](Hdr& h) { h.dataOffset = 0x7FFFFFFF; }), plain),
        RETRON_ERR_FILE, Hands::SizeOnly, n);
    bad("stored, dataOffset 0x80000000", file(with(stored, [](Hdr& h) { h.dataOffset = 0x80000000; }), plain),
        RETRON_ERR_FILE, Hands::SizeOnly, n);
    bad("compressed, dataOffset 0x80000000", file(with(packed, [](Hdr& h) { h.dataOffset = 0x80000000; }), z),
        RETRON_ERR_FILE, Hands::SizeOnly, n);
    bad("compressed, dataOffset 0xFFFFFFFF", file(with(packed, [](Hdr& h) { h.dataOffset = 0xFFFFFFFF; }), z),
        RETRON_ERR_FILE, Hands::SizeOnly, n);
    {
        // Nothing to read, so a far offset is never found out.
        Hdr empty;
        empty.dataOffset = 0x7FFFFFFF;
        ok("empty stored payload, dataOffset 0x7FFFFFFF", headerBytes(empty), {});
    }

    // unpackedSize
    bad("unpackedSize 0x80000000", file(with(stored, [](Hdr& h) { h.unpackedSize = 0x80000000; }), plain),
        RETRON_ERR_MEMORY, Hands::SizeOnly, INT32_MIN);
    bad("unpackedSize 0xFFFFFFFF, compressed", file(with(packed, [](Hdr& h) { h.unpackedSize = 0xFFFFFFFF; }), z),
        RETRON_ERR_MEMORY, Hands::SizeOnly, -1);

    // packedSize of a compressed payload
    bad("compressed, packedSize 0x80000000", file(with(packed, [](Hdr& h) { h.packedSize = 0x80000000; }), z),
        RETRON_ERR_MEMORY, Hands::SizeOnly, n);
    bad("compressed, packedSize 0xFFFFFFFF", file(with(packed, [](Hdr& h) { h.packedSize = 0xFFFFFFFF; }), z),
        RETRON_ERR_MEMORY, Hands::SizeOnly, n);
    bad("compressed, packedSize 0", file(with(packed, [](Hdr& h) { h.packedSize = 0; }), z), RETRON_ERR_INVALID,
        Hands::SizeOnly, n);
    {
        Hdr h;
        h.flags = 1;
        bad("compressed, packedSize 0 and unpackedSize 0", headerBytes(h), RETRON_ERR_INVALID, Hands::Block, 0);
    }
    bad("compressed, packedSize beyond end of file",
        file(with(packed, [](Hdr& h) { h.packedSize += 1; }), z), RETRON_ERR_FILE, Hands::SizeOnly, n);
    bad("compressed, stream cut short by packedSize",
        file(with(packed, [](Hdr& h) { h.packedSize -= 5; }), z), RETRON_ERR_INVALID, Hands::Block, n);

    // what lies behind the payload
    ok("stored, bytes behind the payload", file(stored, concat({plain, garbage})), plain);
    ok("compressed, bytes behind packedSize", file(packed, concat({z, garbage})), plain);
    ok("compressed, bytes inside packedSize after the stream",
       file(with(packed, [&](Hdr& h) { h.packedSize += static_cast<uint32_t>(garbage.size()); }),
            concat({z, garbage})),
       plain);

    // inflated length against unpackedSize
    {
        // The CRC is that of the bytes that do fit, so only the length check can refuse.
        const Bytes head(plain.begin(), plain.end() - 1);
        bad("inflates to one byte more",
            file(with(packed, [&](Hdr& h) {
                h.unpackedSize = un - 1;
                h.crc = crcOf(head);
            }),
                 z),
            RETRON_ERR_INVALID, Hands::Block, n - 1);
    }
    bad("unpackedSize beyond what packedSize can inflate to",
        file(with(packed, [&](Hdr& h) { h.unpackedSize = 0x7FFFFFF0; }), z), RETRON_ERR_INVALID, Hands::SizeOnly,
        0x7FFFFFF0);
    {
        // About 1029 plain bytes per packed byte, close to deflate's limit of
        // 1032: no size check may refuse a stream like this.
        const Bytes zeros(8 << 20, 0);
        ok("8 MiB of zeros, run-length deflated", compressedContainer(zeros, zDeflate(zeros, 9, 15, 9, Z_RLE)),
           zeros);
    }
    bad("inflates to one byte fewer", file(with(packed, [&](Hdr& h) { h.unpackedSize = un + 1; }), z),
        RETRON_ERR_INVALID, Hands::Block, n + 1);
    for (size_t len : {size_t{1}, size_t{2}}) {
        const Bytes few(len, 0x00);
        Hdr h;
        h.flags = 1;
        const Bytes zs = zCompress(few);
        h.packedSize = static_cast<uint32_t>(zs.size());
        h.crc = 0;  // crc32 of no bytes
        bad("unpackedSize 0, stream of " + std::to_string(len) + " byte(s)", file(h, zs), RETRON_ERR_INVALID,
            Hands::Block, 0);
    }
    {
        const Bytes zs = zCompress({});
        Hdr h;
        h.flags = 1;
        h.packedSize = static_cast<uint32_t>(zs.size());
        ok("unpackedSize 0, empty stream", file(h, zs), {});
    }

    // crc
    bad("stored, crc off by one", file(with(stored, [](Hdr& h) { h.crc ^= 1; }), plain), RETRON_ERR_INVALID,
        Hands::Block, n);
    bad("compressed, crc off by one", file(with(packed, [](Hdr& h) { h.crc ^= 0x80000000; }), z),
        RETRON_ERR_INVALID, Hands::Block, n);
    bad("crc written big-endian",
        file(with(stored, [](Hdr& h) { h.crc = __builtin_bswap32(h.crc); }), plain), RETRON_ERR_INVALID,
        Hands::Block, n);
    bad("crc of the packed bytes instead of the plain ones",
        file(with(packed, [&](Hdr& h) { h.crc = crcOf(z); }), z), RETRON_ERR_INVALID, Hands::Block, n);

    // stored payload length
    {
        Bytes cut(plain.begin(), plain.end() - 1);
        bad("stored payload one byte short", file(stored, cut), RETRON_ERR_FILE, Hands::SizeOnly, n);
    }

    // streams uncompress does not take
    {
        const Bytes gz = zDeflate(plain, 6, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        bad("gzip wrapper", file(with(packed, [&](Hdr& h) { h.packedSize = static_cast<uint32_t>(gz.size()); }), gz),
            RETRON_ERR_INVALID, Hands::Block, n);
        const Bytes raw = zDeflate(plain, 6, -15, 8, Z_DEFAULT_STRATEGY);
        bad("raw deflate, no wrapper",
            file(with(packed, [&](Hdr& h) { h.packedSize = static_cast<uint32_t>(raw.size()); }), raw),
            RETRON_ERR_INVALID, Hands::Block, n);
        const Bytes dict = randomBytes(256, 3);
        const Bytes zd = zDeflate(plain, 6, 15, 8, Z_DEFAULT_STRATEGY, &dict);
        bad("preset dictionary",
            file(with(packed, [&](Hdr& h) { h.packedSize = static_cast<uint32_t>(zd.size()); }), zd),
            RETRON_ERR_INVALID, Hands::Block, n);
    }

    // the zlib wrapper around the deflate bits, as inflate checks it
    {
        // The stream with another first byte, its check bits made right.
        auto firstByte = [&](uint8_t cmf) {
            Bytes b = z;
            b[0] = cmf;
            b[1] = static_cast<uint8_t>(b[1] & 0xE0);
            b[1] = static_cast<uint8_t>(b[1] + (31 - ((cmf << 8) | b[1]) % 31) % 31);
            return b;
        };
        ok("zlib header announcing a 256-byte window", file(packed, firstByte(0x08)), plain);
        bad("zlib header announcing a 64 KiB window", file(packed, firstByte(0x88)), RETRON_ERR_INVALID, Hands::Block,
            n);
        bad("zlib header naming another method", file(packed, firstByte(0x77)), RETRON_ERR_INVALID, Hands::Block, n);
        Bytes check = z;
        check[1] ^= 1;
        bad("zlib header check bits wrong", file(packed, check), RETRON_ERR_INVALID, Hands::Block, n);
        Bytes adler = z;
        adler.back() ^= 1;
        bad("Adler-32 off by one", file(packed, adler), RETRON_ERR_INVALID, Hands::Block, n);
        adler = z;
        adler[adler.size() - 4] ^= 0x80;
        bad("Adler-32 off in its first byte", file(packed, adler), RETRON_ERR_INVALID, Hands::Block, n);
        bad("compressed, Adler-32 one byte short",
            file(with(packed, [](Hdr& h) { h.packedSize -= 1; }), z), RETRON_ERR_INVALID, Hands::Block, n);
    }
    return v;
}

void expectOutcome(const ReadCase& c, const Outcome& o) {
    EXPECT_EQ(o.status, c.status);
    switch (c.hands) {
    case Hands::Nothing:
        EXPECT_FALSE(o.blockStored) << "a header refused outright hands out no block";
        EXPECT_FALSE(o.sizeStored) << "a header refused outright stores no size";
        break;
    case Hands::SizeOnly:
        EXPECT_FALSE(o.blockStored) << "nothing is allocated for this size";
        EXPECT_TRUE(o.sizeStored);
        EXPECT_EQ(o.size, c.size);
        break;
    case Hands::Block:
        EXPECT_TRUE(o.blockStored) << "the block is the caller's to free";
        EXPECT_TRUE(o.sizeStored);
        EXPECT_EQ(o.size, c.size);
        break;
    }
    if (c.status == RETRON_OK) {
        EXPECT_EQ(o.data, c.plain);
    }
}

// Each case goes through all three layers: the stream, the object (no work
// file, so the container decides) and the export, which writes only on success.
TEST_F(FormatTest, ReaderRequirements) {
    for (const auto& c : readerCases()) {
        SCOPED_TRACE(c.name);
        const std::string name = path("case.rtn");
        const std::string dest = path("case.plain");
        writeBytes(name, c.file);

        expectOutcome(c, readStream(name));
        expectOutcome(c, readObject(name));

        cRetronData codec(name.c_str());
        EXPECT_EQ(codec.read(dest.c_str()), c.status);
        if (c.status == RETRON_OK) {
            EXPECT_EQ(readBytes(dest), c.plain);
        } else {
            EXPECT_FALSE(present(dest)) << "no plain file after a failed decode";
        }
        EXPECT_EQ(readBytes(name), c.file) << "decoding never changes the container";
        EXPECT_EQ(entriesOf(dir_), c.status == RETRON_OK ? (std::vector<std::string>{"case.plain", "case.rtn"})
                                                         : (std::vector<std::string>{"case.rtn"}));
        std::remove(dest.c_str());
    }
}

// The 2^31 limits hold even where the file really is that long (sparse, so
// cheap): an offset just below reaches its payload, one at 2^31 does not.
TEST_F(FormatTest, LimitsHoldWhereTheFileIsThatLong) {
    const std::string text = "hello, far away";
    const Bytes plain(text.begin(), text.end());
    const Bytes z = zCompress(plain);
    struct Case {
        std::string name;
        Hdr hdr;
        Bytes payload;
        int32_t status;
        Hands hands;
    };
    auto stored = [&](uint32_t offset) {
        Hdr h;
        h.unpackedSize = static_cast<uint32_t>(plain.size());
        h.crc = crcOf(plain);
        h.dataOffset = offset;
        return h;
    };
    Hdr bigPacked = stored(24);
    bigPacked.flags = 1;
    bigPacked.packedSize = 0x80000000;
    Hdr bigPlain = stored(24);
    bigPlain.unpackedSize = 0x80000000;
    const Case cases[] = {
        {"stored at 0x7FFFFFF0", stored(0x7FFFFFF0), plain, RETRON_OK, Hands::Block},
        {"stored at 0x80000000", stored(0x80000000), plain, RETRON_ERR_FILE, Hands::SizeOnly},
        {"packedSize 0x80000000", bigPacked, z, RETRON_ERR_MEMORY, Hands::SizeOnly},
        {"unpackedSize 0x80000000", bigPlain, plain, RETRON_ERR_MEMORY, Hands::SizeOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = path("far.rtn");
        writeBytes(name, headerBytes(c.hdr));
        {
            FILE* f = std::fopen(name.c_str(), "rb+");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(fseeko(f, static_cast<off_t>(c.hdr.dataOffset), SEEK_SET), 0);
            ASSERT_EQ(std::fwrite(c.payload.data(), c.payload.size(), 1, f), 1u);
            ASSERT_EQ(std::fclose(f), 0);
        }
        std::error_code grown;
        std::filesystem::resize_file(name, (uintmax_t{1} << 32) + 100, grown);
        ASSERT_FALSE(grown) << grown.message();
        const ReadCase expected{c.name, {}, c.status, c.hands, static_cast<int32_t>(c.hdr.unpackedSize), plain};
        expectOutcome(expected, readStream(name));
        expectOutcome(expected, readObject(name));
        std::remove(name.c_str());
    }
}

// A single changed payload byte is caught, by whichever check. Deflate
// streams carry a few bits that do not change the output; there plain zlib
// (the reference) inflates the changed stream to the very same bytes, and
// so must the codec.
TEST_F(FormatTest, FlippedPayloadByteIsRefused) {
    const Bytes plain = concat({saveLike(6000, 11), randomBytes(300, 12), saveLike(2000, 13)});
    const Bytes z = zCompress(plain);
    const Bytes containers[] = {compressedContainer(plain, z),
                                storedContainer(Bytes(plain.begin() + 5800, plain.begin() + 6500))};
    const std::string name = path("flip.rtn");
    const std::string dest = path("flip.plain");
    int refused = 0;
    for (const Bytes& good : containers) {
        const bool compressed = le16(good, 6) == 1;
        for (size_t pos = 24; pos < good.size(); ++pos) {
            for (uint8_t mask : {0x01, 0x80, 0xFF}) {
                Bytes bad = good;
                bad[pos] ^= mask;
                Bytes inflated;
                const bool harmless =
                    compressed && zInflate(Bytes(bad.begin() + 24, bad.end()), inflated) && inflated == plain;
                writeBytes(name, bad);
                cRetronData codec(name.c_str());
                const int32_t status = codec.read(dest.c_str());
                ASSERT_EQ(status, harmless ? RETRON_OK : RETRON_ERR_INVALID)
                    << (compressed ? "compressed" : "stored") << ", byte " << pos << " ^ " << int(mask);
                if (harmless) {
                    ASSERT_TRUE(readBytes(dest) == plain);
                    std::remove(dest.c_str());
                } else {
                    ASSERT_FALSE(present(dest));
                    ++refused;
                }
            }
        }
    }
    EXPECT_GT(refused, 2000) << "nearly every change must be a refusal";
}


// Deflate bits, least significant first; Huffman codes go most significant first.
class BitWriter {
public:
    void bits(uint32_t value, unsigned n) {
        for (unsigned i = 0; i < n; ++i)
            bit((value >> i) & 1u);
    }
    void code(uint32_t value, unsigned n) {
        for (unsigned i = n; i-- > 0;)
            bit((value >> i) & 1u);
    }
    // Fixed-code literals and lengths (codes 256 to 287 included).
    void fixedSymbol(unsigned s) {
        if (s < 144)
            code(0x30 + s, 8);
        else if (s < 256)
            code(0x190 + s - 144, 9);
        else if (s < 280)
            code(s - 256, 7);
        else
            code(0xC0 + s - 280, 8);
    }
    // A zlib stream of these deflate bits and the Adler-32 of `plain`.
    Bytes zlibStream(const Bytes& plain) const {
        Bytes out(2 + bytes_.size());
        out[0] = 0x78, out[1] = 0x01;
        std::copy(bytes_.begin(), bytes_.end(), out.begin() + 2);
        const uLong a = adler32(1L, plain.data(), static_cast<uInt>(plain.size()));
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(a >> shift));
        return out;
    }

private:
    void bit(uint32_t b) {
        if (used_ % 8 == 0)
            bytes_.push_back(0);
        bytes_.back() = static_cast<uint8_t>(bytes_.back() | (b << (used_ % 8)));
        ++used_;
    }
    Bytes bytes_;
    size_t used_ = 0;
};

// A dynamic block's header with the 19 code-length codes all 4 bits long
// (so that each code length is written as itself), its lengths written one
// by one, or as `lengthsCode` spells them.
void dynamicHeader(BitWriter& w, const std::vector<uint8_t>& lengths, unsigned nlen, unsigned ndist) {
    w.bits(1, 1);
    w.bits(2, 2);
    w.bits(nlen - 257, 5);
    w.bits(ndist - 1, 5);
    w.bits(15, 4);  // all 19
    for (int i = 0; i < 19; ++i)
        w.bits(i < 3 ? 0 : 4, 3);  // 16, 17 and 18 come first and are not used
    for (uint8_t l : lengths)
        w.code(l, 4);
}

// Streams that break a rule of the deflate format that zlib holds to, each
// in a container whose CRC-32 and size match what it means: libdeflate 1.14
// inflates those with length codes 286 and 287 and those announcing 288
// literal/length or 32 distance codes. zlib being the reference of what
// reads, the codec refuses them all by every path, as zlib does; correct
// streams built the same way read.
TEST_F(FormatTest, WhatOnlyLibdeflateWouldTakeIsRefused) {
    struct Case {
        const char* name;
        Bytes stream;
        Bytes plain;
        bool zlibTakes;
    };
    std::vector<Case> cases;
    auto fixed = [&](const char* name, unsigned lengthSymbol, unsigned distanceSymbol, bool zlibTakes) {
        // 'a', then lengthSymbol at distance 1: 258 more 'a' (285 and,
        // as libdeflate has it, 286 and 287).
        BitWriter w;
        w.bits(1, 1);
        w.bits(1, 2);
        w.fixedSymbol('a');
        w.fixedSymbol(lengthSymbol);
        w.code(0, 5);
        Bytes plain(259, 'a');
        if (distanceSymbol >= 30) {
            // 128 runs more, then 3 bytes from 32,769 back (distance code 30 or 31).
            for (int i = 0; i < 128; ++i) {
                w.fixedSymbol(285);
                w.code(0, 5);
            }
            w.fixedSymbol(257);
            w.code(distanceSymbol, 5);
            w.bits(0, 14);
            plain.assign(259 + 128 * 258 + 3, 'a');
        }
        w.fixedSymbol(256);
        cases.push_back({name, w.zlibStream(plain), plain, zlibTakes});
    };
    fixed("fixed code, length 285", 285, 0, true);
    fixed("fixed code, length symbol 286", 286, 0, false);
    fixed("fixed code, length symbol 287", 287, 0, false);
    fixed("fixed code, distance symbol 30", 285, 30, false);
    fixed("fixed code, distance symbol 31", 285, 31, false);
    {
        // 288 literal/length codes announced, two of them the reserved ones.
        std::vector<uint8_t> lengths(288 + 1, 0);
        lengths['a'] = 1, lengths[256] = 2, lengths[286] = 3, lengths[287] = 3;
        lengths[288] = 1;  // the one distance code
        BitWriter w;
        dynamicHeader(w, lengths, 288, 1);
        w.code(0, 1);   // 'a'
        w.code(2, 2);   // end of block
        cases.push_back({"288 literal/length codes", w.zlibStream(Bytes{'a'}), Bytes{'a'}, false});
    }
    {
        // 32 distance codes announced, one of them the reserved 31.
        std::vector<uint8_t> lengths(258 + 32, 0);
        lengths['a'] = 1, lengths[256] = 2, lengths[257] = 2;
        lengths[258 + 0] = 1, lengths[258 + 31] = 1;
        BitWriter w;
        dynamicHeader(w, lengths, 258, 32);
        w.code(0, 1);  // 'a'
        w.code(3, 2);  // length 3
        w.code(0, 1);  // distance 1
        w.code(2, 2);  // end of block
        cases.push_back({"32 distance codes", w.zlibStream(Bytes(4, 'a')), Bytes(4, 'a'), false});
    }
    {
        // The same block with 258 and 2 codes: fine.
        std::vector<uint8_t> lengths(258 + 2, 0);
        lengths['a'] = 1, lengths[256] = 2, lengths[257] = 2;
        lengths[258 + 0] = 1, lengths[258 + 1] = 1;
        BitWriter w;
        dynamicHeader(w, lengths, 258, 2);
        w.code(0, 1);
        w.code(3, 2);
        w.code(0, 1);
        w.code(2, 2);
        cases.push_back({"dynamic code, 258 and 2 codes", w.zlibStream(Bytes(4, 'a')), Bytes(4, 'a'), true});
    }
    {
        // Code lengths whose last run of zeros goes past the last code.
        BitWriter w;
        w.bits(1, 1);
        w.bits(2, 2);
        w.bits(1, 5);   // 258 literal/length codes
        w.bits(0, 5);   // 1 distance code
        w.bits(15, 4);  // all 19 code-length codes, these four 2 bits long:
        const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        for (int s : order)
            w.bits(s == 1 || s == 2 || s == 17 || s == 18 ? 2 : 0, 3);
        // Canonical: 1 = 00, 2 = 01, 17 = 10, 18 = 11.
        w.code(3, 2), w.bits(97 - 11, 7);   // 97 zeros
        w.code(0, 2);                       // 'a': 1
        w.code(3, 2), w.bits(138 - 11, 7);  // 138 zeros
        w.code(3, 2), w.bits(20 - 11, 7);   // 20 zeros: up to 256
        w.code(1, 2), w.code(1, 2);         // 256 and 257: 2
        w.code(0, 2);                       // the distance code: 1
        w.code(2, 2), w.bits(0, 3);         // 3 zeros more than there are codes
        w.code(0, 1);                       // 'a'
        w.code(2, 2);                       // end of block
        cases.push_back({"code lengths past the last code", w.zlibStream(Bytes{'a'}), Bytes{'a'}, false});
    }

    const std::string name = path("odd.rtn");
    const std::string dest = path("odd.plain");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes inflated;
        ASSERT_EQ(zInflate(c.stream, inflated) && inflated == c.plain, c.zlibTakes) << "the case is not what it says";
        EXPECT_EQ(retron::zlibMayRefuse(c.stream.data(), c.stream.size()), !c.zlibTakes);
        writeBytes(name, compressedContainer(c.plain, c.stream));
        cRetronData codec(name.c_str());
        ASSERT_EQ(codec.read(dest.c_str()), c.zlibTakes ? RETRON_OK : RETRON_ERR_INVALID);
        if (c.zlibTakes)
            EXPECT_TRUE(readBytes(dest) == c.plain);
        else
            EXPECT_FALSE(present(dest));
        std::remove(dest.c_str());
    }
}

// The walk that sends streams to zlib sends none of zlib's own: whatever the
// level, strategy or data, libdeflate's answer stands for them.
TEST_F(FormatTest, ZlibsOwnStreamsAreNotSentBack) {
    const Bytes data[] = {saveLike(100000, 21), randomBytes(70000, 22), Bytes(300000, 0), Bytes{'x'},
                          concat({randomBytes(5000, 23), saveLike(40000, 24, 64, 16)})};
    for (const Bytes& plain : data)
        for (int level = 0; level <= 9; ++level)
            for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
                const Bytes z = zDeflate(plain, level, 15, 8, strategy);
                EXPECT_FALSE(retron::zlibMayRefuse(z.data(), z.size()))
                    << plain.size() << " bytes, level " << level << ", strategy " << strategy;
            }
}

}  // namespace
}  // namespace codectest
