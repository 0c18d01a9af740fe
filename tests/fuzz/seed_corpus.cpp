// The fuzz targets' seed corpus, made the same way every run: valid
// containers (compressed, stored, from other zlib settings), truncated ones,
// odd flags, versions and offsets, and headers announcing sizes near 2^31.
//   fuzz_seeds OUTDIR   writes OUTDIR/stream/* and OUTDIR/file/* (the file
//                       target's seeds carry a leading layout byte)
//   fuzz_seeds --check  decodes every seed as a memory stream and compares
//                       the codec's status, and the oracle's, with the
//                       status the seed was made for
#include <zlib.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "RetronData.h"
#include "fuzz_oracle.h"
#include "test_data.h"

namespace {

namespace fs = std::filesystem;
using fuzzoracle::Bytes;
using quorvanetest::concat;
using quorvanetest::compressedContainer;
using quorvanetest::Hdr;
using quorvanetest::headerBytes;
using quorvanetest::packedHdr;
using quorvanetest::randomBytes;
using quorvanetest::saveLike;
using quorvanetest::storedContainer;
using quorvanetest::storedHdr;

// Short runs: a 3000-byte save still holds many of each kind.
Bytes saveLikeSeed(size_t n, uint32_t seed) {
    return saveLike(n, seed, 600, 200);
}

// zlib at any setting; windowBits picks the wrapper as deflateInit2 does.
Bytes deflateWith(const Bytes& in, int level, int windowBits, int memLevel, int strategy,
                  const Bytes* dictionary = nullptr) {
    // Zeroing leaves the allocator fields null, which makes zlib use its own.
    z_stream s{};
    // Of the values used below, 9 and 15 give the zlib wrapper, -15 raw deflate with none, and 31
    // (15 + 16) gzip.
    deflateInit2(&s, level, Z_DEFLATED, windowBits, memLevel, strategy);
    // A dictionary has to be set after the init and before the first deflate call. The zlib header
    // then says that one is needed.
    if (dictionary != nullptr)
        deflateSetDictionary(&s, dictionary->data(), static_cast<uInt>(dictionary->size()));
    // deflateBound needs the initialised stream. With that much room a single Z_FINISH call ends
    // the stream, so no output loop is needed.
    Bytes out(deflateBound(&s, in.size()) + 64);
    s.next_in = const_cast<Bytef*>(in.data());
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    // Cuts the buffer from the bound down to what was really written, as callers take the vector's
    // size for the packed size.
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

Bytes zlibStream(const Bytes& in) {
    return deflateWith(in, Z_DEFAULT_COMPRESSION, 15, 8, Z_DEFAULT_STRATEGY);
}

// Nothing is checked against the header here, so a seed can announce sizes and offsets that its
// bytes do not bear out.
Bytes bytesOf(const Hdr& h, const Bytes& behind) {
    return concat(headerBytes(h), behind);
}

Bytes packed(const Bytes& plain) {
    return compressedContainer(plain, zlibStream(plain));
}

// The min keeps resize from growing the vector: asking for more than there is changes nothing
// instead of adding zeros.
Bytes cut(Bytes b, size_t keep) {
    b.resize(std::min(keep, b.size()));
    return b;
}

// One test case. The status holds for a memory stream only; the file target works out its own
// expectation, which can differ for an empty payload past the end.
struct Seed {
    std::string label;
    Bytes bytes;
    int32_t status;  // as a memory stream
    std::vector<int> layouts = {0};  // file target layouts to seed it with
};

// Both the writer and the check use this list. A seed's place in it becomes the number in its file
// name, so a seed put in the middle renames those behind it.
std::vector<Seed> seeds() {
    const Bytes text = {'Q', 'u', 'o', 'r', 'v', 'a', 'n', 'e', '\n'};
    const Bytes save = saveLikeSeed(3000, 1);
    const Bytes noise = randomBytes(1500, 2);
    const Bytes zeros(1 << 16, 0);
    const Bytes z = zlibStream(save);
    // The header h is built for good data first and comes in by value; change then spoils or
    // varies single fields. All else stays right, so the status can be put down to that one
    // change.
    auto hdr = [&](std::function<void(Hdr&)> change, const Bytes& behind, Hdr h) {
        change(h);
        return bytesOf(h, behind);
    };
    // Offsets count from the start of the container, whose header takes 24 bytes: 16 bytes of gap
    // put the payload at 40, and 4072 bytes put it at 4096. An offset of 0 still lies inside the
    // file, so such a seed gets as far as inflating or the checksum and gives -1, while an offset
    // past the end gives -2. Deflating the same bytes twice with the same settings gives the same
    // stream, so header and payload agree where deflateWith is called for each.
    std::vector<Seed> s = {
        // valid
        {"compressed text", packed(text), 0},
        {"stored text", storedContainer(text), 0},
        {"compressed save", packed(save), 0, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"stored save", storedContainer(save), 0, {0, 1, 2, 4, 5}},
        {"compressed noise", packed(noise), 0},
        {"stored noise", storedContainer(noise), 0},
        {"compressed 64 KiB of zeros", packed(zeros), 0, {0, 2}},
        {"stored empty", storedContainer({}), 0, {0, 1, 4, 5}},
        {"level 1", bytesOf(packedHdr(save, deflateWith(save, 1, 15, 8, 0)), deflateWith(save, 1, 15, 8, 0)), 0},
        {"level 9, window 9, memory level 1",
         bytesOf(packedHdr(save, deflateWith(save, 9, 9, 1, 0)), deflateWith(save, 9, 9, 1, 0)), 0},
        {"Huffman only", bytesOf(packedHdr(save, deflateWith(save, 6, 15, 8, Z_HUFFMAN_ONLY)),
                                 deflateWith(save, 6, 15, 8, Z_HUFFMAN_ONLY)), 0},
        {"run lengths", bytesOf(packedHdr(save, deflateWith(save, 6, 15, 8, Z_RLE)), deflateWith(save, 6, 15, 8, Z_RLE)), 0},
        {"fixed codes", bytesOf(packedHdr(save, deflateWith(save, 6, 15, 8, Z_FIXED)), deflateWith(save, 6, 15, 8, Z_FIXED)), 0},
        {"version 0", hdr([](Hdr& h) { h.version = 0; }, z, packedHdr(save, z)), 0},
        {"flags 3", hdr([](Hdr& h) { h.flags = 3; }, z, packedHdr(save, z)), 0},
        {"flags 0xFFFF", hdr([](Hdr& h) { h.flags = 0xFFFF; }, z, packedHdr(save, z)), 0},
        {"flags 2, stored", hdr([](Hdr& h) { h.flags = 2; }, save, storedHdr(save)), 0},
        {"stored with packedSize 0xFFFFFFFF", hdr([](Hdr& h) { h.packedSize = 0xFFFFFFFF; }, save, storedHdr(save)), 0},
        {"gap before the payload", hdr([](Hdr& h) { h.dataOffset = 40; }, concat(randomBytes(16, 3), z), packedHdr(save, z)), 0},
        {"payload at 4096", hdr([](Hdr& h) { h.dataOffset = 4096; }, concat(Bytes(4072, 0xEE), text), storedHdr(text)), 0},
        {"bytes behind the payload", concat(packed(save), randomBytes(300, 4)), 0},
        {"packedSize past the stream's end", hdr([&](Hdr& h) { h.packedSize += 50; }, concat(z, randomBytes(50, 5)), packedHdr(save, z)), 0},
        // refused
        {"empty file", {}, -2},
        {"23 header bytes", cut(packed(save), 23), -2},
        {"header only", cut(packed(save), 24), -2, {0, 1, 2, 4}},
        {"payload one short", cut(packed(save), 24 + z.size() - 1), -2, {0, 1, 3}},
        {"half the payload", cut(storedContainer(save), 24 + save.size() / 2), -2},
        {"magic RTN4", hdr([](Hdr& h) { h.magic = 0x344E5452; }, z, packedHdr(save, z)), -1},
        {"version 2", hdr([](Hdr& h) { h.version = 2; }, z, packedHdr(save, z)), -4, {0, 1}},
        {"version 0xFFFF", hdr([](Hdr& h) { h.version = 0xFFFF; }, {}, Hdr{}), -4},
        {"crc off by one", hdr([](Hdr& h) { h.crc ^= 1; }, z, packedHdr(save, z)), -1, {0, 1, 2, 3, 4, 6, 7}},
        {"unpackedSize one more", hdr([](Hdr& h) { h.unpackedSize += 1; }, z, packedHdr(save, z)), -1},
        {"unpackedSize one less", hdr([](Hdr& h) { h.unpackedSize -= 1; }, z, packedHdr(save, z)), -1},
        {"flipped payload byte", [&] { Bytes b = packed(save); b[24 + z.size() / 2] ^= 0x10; return b; }(), -1},
        {"preset dictionary", [&] {
             // The decoder is given no dictionary, so inflate stops asking for one and never
             // reaches the stream's end; hence -1, though the stream itself is well formed.
             const Bytes dict = saveLikeSeed(100, 6);
             const Bytes d = deflateWith(save, 6, 15, 8, 0, &dict);
             return bytesOf(packedHdr(save, d), d);
         }(), -1},
        {"raw deflate", bytesOf(packedHdr(save, deflateWith(save, 6, -15, 8, 0)), deflateWith(save, 6, -15, 8, 0)), -1},
        {"gzip wrapper", bytesOf(packedHdr(save, deflateWith(save, 6, 31, 8, 0)), deflateWith(save, 6, 31, 8, 0)), -1},
        {"compressed, packedSize 0", hdr([](Hdr& h) { h.packedSize = 0; h.unpackedSize = 0; h.crc = 0; }, {}, packedHdr({}, {})), -1},
        {"dataOffset 0, stored", hdr([](Hdr& h) { h.dataOffset = 0; }, text, storedHdr(text)), -1},
        {"dataOffset 0, compressed", hdr([](Hdr& h) { h.dataOffset = 0; }, z, packedHdr(save, z)), -1},
        {"dataOffset past the end", hdr([](Hdr& h) { h.dataOffset = 100000; }, z, packedHdr(save, z)), -2},
        {"dataOffset 2^31 - 1", hdr([](Hdr& h) { h.dataOffset = 0x7FFFFFFF; }, z, packedHdr(save, z)), -2},
        {"dataOffset 2^31", hdr([](Hdr& h) { h.dataOffset = 0x80000000; }, z, packedHdr(save, z)), -2},
        {"dataOffset 0xFFFFFFFF", hdr([](Hdr& h) { h.dataOffset = 0xFFFFFFFF; }, text, storedHdr(text)), -2},
        // Nothing to read, so only a memory stream finds the offset out.
        {"empty payload far away", hdr([](Hdr& h) { h.dataOffset = 1000000; }, {}, storedHdr({})), -2, {0, 2}},
        // sizes near 2^31
        {"stored, unpackedSize 2^31 - 1", hdr([](Hdr& h) { h.unpackedSize = 0x7FFFFFFF; }, text, storedHdr(text)), -2, {0, 2}},
        {"stored, unpackedSize 2^31", hdr([](Hdr& h) { h.unpackedSize = 0x80000000; }, text, storedHdr(text)), -3},
        {"stored, unpackedSize 0xFFFFFFFF", hdr([](Hdr& h) { h.unpackedSize = 0xFFFFFFFF; }, text, storedHdr(text)), -3},
        {"compressed, unpackedSize 2^31 - 1", hdr([](Hdr& h) { h.unpackedSize = 0x7FFFFFFF; }, z, packedHdr(save, z)), -1, {0, 1}},
        {"compressed, packedSize 2^31 - 1", hdr([](Hdr& h) { h.packedSize = 0x7FFFFFFF; }, z, packedHdr(save, z)), -2},
        {"compressed, packedSize 2^31", hdr([](Hdr& h) { h.packedSize = 0x80000000; }, z, packedHdr(save, z)), -3},
        {"compressed, both 2^31 - 1", hdr([](Hdr& h) { h.packedSize = h.unpackedSize = 0x7FFFFFFF; }, z, packedHdr(save, z)), -2},
        {"compressed, packedSize 0, unpackedSize 2^31 - 1",
         hdr([](Hdr& h) { h.packedSize = 0; h.unpackedSize = 0x7FFFFFFF; }, {}, packedHdr({}, {})), -1, {0, 2}},
        {"64 KiB of zeros announced one byte longer",
         [&] { const Bytes zz = zlibStream(zeros); return hdr([](Hdr& h) { h.unpackedSize += 1; }, zz, packedHdr(zeros, zz)); }(), -1},
    };
    return s;
}

// Two digits keep the files in list order, and the number keeps names apart when labels turn out
// alike. Index 8 with "level 1" gives "08-level-1".
std::string fileName(size_t index, const std::string& label) {
    std::string name = (index < 10 ? "0" : "") + std::to_string(index) + "-";
    // isalnum is undefined for negative values, which a plain char can hold; hence the cast.
    for (char c : label)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    return name;
}

// An empty seed skips fwrite, which would return 0 for it and look like a failure. fclose stands
// before ok so that the file is closed even after a failed write, and an error while flushing
// counts too.
bool save(const fs::path& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), bytes.size(), 1, f) == 1;
    return std::fclose(f) == 0 && ok;
}

// Stops with 1 at the first file that cannot be written, leaving those already made in place.
int write(const fs::path& out) {
    const fs::path stream = out / "stream", file = out / "file";
    std::error_code ec;
    // Both directories are deleted with all they hold, so seeds since dropped or renamed do not
    // linger. Anything else kept in OUTDIR/stream or OUTDIR/file is lost as well.
    fs::remove_all(stream, ec);
    fs::remove_all(file, ec);
    fs::create_directories(stream);
    fs::create_directories(file);
    const auto all = seeds();
    size_t files = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string name = fileName(i, all[i].label);
        if (!save(stream / name, all[i].bytes))
            return 1;
        // One file per layout, with the layout byte in front, where the file target reads it. The
        // suffix tells them apart: "02-compressed-save-5" is layout 5.
        for (int layout : all[i].layouts) {
            Bytes b = {static_cast<uint8_t>(layout)};
            b.insert(b.end(), all[i].bytes.begin(), all[i].bytes.end());
            if (!save(file / (name + "-" + std::to_string(layout)), b))
                return 1;
            ++files;
        }
    }
    std::printf("%zu stream seeds and %zu file seeds in %s\n", all.size(), files, out.c_str());
    return 0;
}

// Goes through all seeds even after a mismatch, so that one run lists every wrong one.
int check() {
    int wrong = 0;
    for (const auto& seed : seeds()) {
        Bytes copy = seed.bytes;
        copy.push_back(0);  // fmemopen wants a buffer, even for nothing
        FILE* f = fmemopen(copy.data(), seed.bytes.size(), "rb");
        cRetronData codec("unused");
        // Starts as null so that the free below does no harm when a refused read hands out no
        // block.
        uint8_t* block = nullptr;
        int32_t size = 0;
        const int32_t got = codec.read(f, &block, &size);
        std::fclose(f);
        std::free(block);
        // The false must match the memory stream: with true, "empty payload far away" would give 0
        // instead of -2.
        const int32_t oracle = fuzzoracle::expect(seed.bytes.data(), seed.bytes.size(), false).status;
        // Each is compared with the seed's own status, since codec and oracle could agree and both
        // be wrong.
        if (got != seed.status || oracle != seed.status) {
            std::printf("%-50s made for %d: codec %d, oracle %d\n", seed.label.c_str(), seed.status, got, oracle);
            ++wrong;
        }
    }
    std::printf("%zu seeds, %d not what they were made for\n", seeds().size(), wrong);
    return wrong == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before the next test, which would take "--check" for an output directory.
    if (argc == 2 && std::strcmp(argv[1], "--check") == 0)
        return check();
    if (argc == 2)
        return write(argv[1]);
    // Wrong usage exits with 2, apart from the 1 of a failed write or check.
    std::fprintf(stderr, "usage: fuzz_seeds OUTDIR | --check\n");
    return 2;
}
