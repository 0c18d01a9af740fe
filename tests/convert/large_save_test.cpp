// Conversions work through a save in pieces: the containers are those one
// compress2 call gives, whatever the piece boundaries, and a save far larger
// than the memory a conversion may take still converts, reads and checks.
#include "convert_test_support.h"

namespace converttest {
namespace {

using quorvane::inspect;
using quorvane::readOut;
using quorvane::writeInPlace;

class LargeSave : public ConvertTest {};

// The pieces the layer reads are 256 KiB: sizes on both sides of their edges.
TEST_F(LargeSave, ContainersMatchOneCompressionCall) {
    const size_t piece = size_t{1} << 18;
    const std::vector<size_t> sizes = {1, piece - 1, piece, piece + 1, 3 * piece + 7, 5 * piece * 4 + 3};
    const std::vector<std::pair<std::string, Bytes (*)(size_t)>> kinds = {
        {"save-like", [](size_t n) { return saveLike(n, 7); }},
        {"random", [](size_t n) { return randomBytes(n, 8); }},
        {"zeros", [](size_t n) { return Bytes(n, 0); }},
    };
    for (const auto& [kind, make] : kinds) {
        for (const size_t size : sizes) {
            SCOPED_TRACE(kind + ", " + std::to_string(size) + " bytes");
            clearDir();
            const Bytes plain = make(size);
            writeBytes(kSave, plain);
            const Outcome o = writeInPlace(kSave);
            ASSERT_EQ(o.kind, Kind::done) << o.sentence;
            EXPECT_TRUE(readBytes(kSave) == compressedOf(plain)) << "differs from compress2's container";
            // And back, through the same pieces.
            ASSERT_EQ(readOut(kSave, "back").kind, Kind::done);
            EXPECT_TRUE(readBytes("back") == plain);
        }
    }
}

// 96 MiB of save converted, read out and checked by a process that may map
// only 24 MiB more than it holds at the start: a conversion that loaded the
// save whole would run out.
TEST_F(LargeSave, ConvertsReadsAndChecksInLittleMemory) {
    const size_t size = size_t{96} << 20;
    Bytes plain = saveLike(size_t{1} << 20, 9);
    plain.resize(size, 0xFF);
    for (size_t at = size_t{3} << 20; at + 4096 < size; at += size_t{7} << 20)
        std::copy_n(randomBytes(4096, static_cast<uint32_t>(at)).begin(), 4096, plain.begin() + static_cast<long>(at));
    writeBytes(kSave, plain);
    const uint32_t crc = crcOf(plain);
    plain = Bytes();

    for (const bool compress : {true, false, {}}) {
        SCOPED_TRACE(compress ? "compressed" : "stored");
        const int32_t status = inChild([&] {
            if (!limitAddressSpace(size_t{24} << 20))
                return -101;
            if (writeInPlace(kSave, {compress, false, {}}).kind != Kind::done)
                return -102;
            const quorvane::Inspection in = inspect(kSave);
            if (!in.outcome.ok() || !in.crcMatches || in.header.unpackedSize != size)
                return -103;
            if (readOut(kSave, "out").kind != Kind::done)
                return -104;
            return 0;
        });
        ASSERT_EQ(status, 0) << "-101 no limit, -102 write, -103 inspect, -104 read";
        const Bytes out = readBytes("out");
        EXPECT_EQ(out.size(), size);
        EXPECT_EQ(crcOf(out), crc);
        // Back to plain for the next round.
        ASSERT_EQ(std::rename("out", kSave.c_str()), 0);
    }
}

// A container of some 2 MB that inflates to 2^31 - 1 bytes is checked in the
// memory a small one takes.
TEST_F(LargeSave, AContainerThatInflatesToTheLimitIsCheckedInLittleMemory) {
    const uint32_t size = 0x7FFFFFFF;
    z_stream zs{};
    ASSERT_EQ(deflateInit(&zs, 1), Z_OK);
    const Bytes zeros(size_t{1} << 20, 0);
    Bytes packed;
    Bytes out(size_t{1} << 16);
    uLong crc = crc32(0L, Z_NULL, 0);
    for (uint32_t left = size;;) {
        if (zs.avail_in == 0 && left > 0) {
            const uInt n = std::min<uInt>(left, static_cast<uInt>(zeros.size()));
            zs.next_in = const_cast<Bytef*>(zeros.data());
            zs.avail_in = n;
            crc = crc32(crc, zeros.data(), n);
            left -= n;
        }
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        const int ret = deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
        ASSERT_TRUE(ret == Z_OK || ret == Z_STREAM_END || ret == Z_BUF_ERROR);
        packed.insert(packed.end(), out.begin(), out.end() - zs.avail_out);
        if (ret == Z_STREAM_END)
            break;
    }
    deflateEnd(&zs);
    Hdr h;
    h.flags = 1;
    h.unpackedSize = size;
    h.packedSize = static_cast<uint32_t>(packed.size());
    h.crc = static_cast<uint32_t>(crc);
    writeBytes("huge.rtn", concat(headerBytes(h), packed));

    const int32_t status = inChild([] {
        if (!limitAddressSpace(size_t{24} << 20))
            return -101;
        const quorvane::Inspection in = inspect("huge.rtn");
        return in.outcome.ok() && in.crcMatches ? 0 : -102;
    });
    EXPECT_EQ(status, 0) << "-101 no limit, -102 not read through";
}

}  // namespace
}  // namespace converttest
