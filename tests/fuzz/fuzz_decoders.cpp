// libFuzzer target: the two decoders side by side. Each input is decoded as
// a container with every payload inflated whole (libdeflate) and in pieces
// (zlib); the status, the fault, the file it concerns and the bytes must be
// the same. Then the input is taken as a zlib stream and wrapped in a
// container announcing what libdeflate makes of it, so that libdeflate's
// answer would stand: the two must still agree, which they do only where
// the walk sends to zlib every stream zlib refuses.
#include <zlib.h>
#ifdef QUORVANE_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DeflateScreen.h"
#include "RetronCore.h"
#include "RetronFormat.h"

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "oracle: %s\n", what);
    std::abort();
}

// All the bytes in one room, as the layer's vector sink has them.
class WholeSink final : public retron::Sink {
public:
    bool begin(size_t n) override {
        bytes.assign(n, 0);
        used = 0;
        return true;
    }
    uint8_t* room(size_t* n) override {
        *n = bytes.size() - used;
        return bytes.data() + used;
    }
    int filled(size_t n) override {
        used += n;
        return 0;
    }
    void reset() override { used = 0; }
    std::vector<uint8_t> got() const { return {bytes.begin(), bytes.begin() + static_cast<long>(used)}; }

private:
    std::vector<uint8_t> bytes;
    size_t used = 0;
};

// Rooms of a few bytes, as a stream's are: the whole decoder must put.
class PieceSink final : public retron::Sink {
public:
    bool begin(size_t) override {
        bytes.clear();
        return true;
    }
    uint8_t* room(size_t* n) override {
        *n = sizeof piece;
        return piece;
    }
    int filled(size_t n) override {
        bytes.insert(bytes.end(), piece, piece + n);
        return 0;
    }
    void reset() override { bytes.clear(); }
    std::vector<uint8_t> bytes;

private:
    uint8_t piece[1000];
};

struct Answer {
    retron::Result result;
    std::vector<uint8_t> bytes;
};

Answer decode(const uint8_t* data, size_t size, uint64_t cap, bool pieces) {
    retron::setWholeReadCap(cap, 0);  // whole wherever it fits, whatever it packs to
    Answer a;
    if (pieces) {
        PieceSink sink;
        a.result = retron::decodeBytes(data, size, sink);
        a.bytes = sink.bytes;
    } else {
        WholeSink sink;
        a.result = retron::decodeBytes(data, size, sink);
        a.bytes = sink.got();
    }
    return a;
}

void compare(const uint8_t* data, size_t size) {
    const Answer zlib = decode(data, size, 0, true);
    for (const bool pieces : {false, true}) {
        const Answer whole = decode(data, size, UINT64_MAX, pieces);
        if (whole.result.status != zlib.result.status || whole.result.fault != zlib.result.fault ||
            whole.result.atOutput != zlib.result.atOutput || whole.result.sysError != zlib.result.sysError)
            broken("the decoders end differently");
        if (zlib.result.ok() && whole.bytes != zlib.bytes)
            broken("the decoders give different bytes");
    }
}

#ifdef QUORVANE_HAVE_LIBDEFLATE
// The input as a zlib stream, in a container that announces libdeflate's
// bytes of it.
void asStream(const uint8_t* data, size_t size) {
    static libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    static std::vector<uint8_t> out(1 << 20);
    size_t produced = 0;
    if (d == nullptr ||
        libdeflate_zlib_decompress(d, data, size, out.data(), out.size(), &produced) != LIBDEFLATE_SUCCESS ||
        produced == 0)
        return;
    // What zlib makes of it, where the walk says it would take it.
    if (!retron::zlibMayRefuse(data, size)) {
        z_stream zs{};
        if (inflateInit(&zs) != Z_OK)
            std::abort();
        std::vector<uint8_t> again(produced + 1);
        zs.next_in = const_cast<uint8_t*>(data);
        zs.avail_in = static_cast<uInt>(size);
        zs.next_out = again.data();
        zs.avail_out = static_cast<uInt>(again.size());
        const int ret = inflate(&zs, Z_FINISH);
        inflateEnd(&zs);
        if (ret != Z_STREAM_END || zs.total_out != produced || std::memcmp(again.data(), out.data(), produced) != 0)
            broken("the walk lets through a stream zlib reads otherwise");
    }
    t_retronDataHdr h{};
    h.magic = retron::kMagic;
    h.version = retron::kVersion;
    h.flags = retron::kFlagCompressed;
    h.unpackedSize = static_cast<uint32_t>(produced);
    h.packedSize = static_cast<uint32_t>(size);
    h.dataOffset = retron::kHeaderSize;
    h.crc = retron::crc32Of(0, out.data(), produced);
    std::vector<uint8_t> container(retron::kHeaderSize + size);
    retron::encodeHeader(h, container.data());
    std::memcpy(container.data() + retron::kHeaderSize, data, size);
    compare(container.data(), container.size());
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    compare(data, size);
#ifdef QUORVANE_HAVE_LIBDEFLATE
    asStream(data, size);
    if (size > retron::kHeaderSize)
        asStream(data + retron::kHeaderSize, size - retron::kHeaderSize);  // a seed's payload
#endif
    return 0;
}
