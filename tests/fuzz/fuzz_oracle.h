// What decoding a byte string must give, worked out from the header and
// plain zlib, without the codec: the status, whether the out-parameters are
// written, and the plain bytes. The fuzz targets hold the codec to it.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace fuzzoracle {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMagic = 0x354E5452;
constexpr uint64_t kLimit = 0x80000000u;

inline uint32_t le(const uint8_t* p, int width) {
    uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

struct Expected {
    int32_t status = 0;
    bool sizeStored = false;   // destBufSize is written
    bool mayStoreBlock = true; // destBuf may be written (it must be on status 0)
    int32_t size = 0;
    Bytes plain;               // on status 0
};

// Inflates into exactly `want` bytes; false when the stream is broken, ends
// short, or has more to give. Memory follows what the stream really holds,
// never what the header announces.
inline bool inflateExactly(const uint8_t* in, size_t inSize, uint32_t want, Bytes& out) {
    z_stream s{};
    if (inflateInit(&s) != Z_OK)
        return false;
    out.clear();
    s.next_in = const_cast<Bytef*>(in);
    s.avail_in = static_cast<uInt>(inSize);
    uint8_t chunk[16384];
    int rc = Z_OK;
    while (rc == Z_OK && out.size() <= want) {
        s.next_out = chunk;
        s.avail_out = sizeof chunk;
        rc = inflate(&s, Z_NO_FLUSH);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - s.avail_out));
        if (rc == Z_BUF_ERROR && s.avail_in == 0)
            break;  // the input ends inside the stream
    }
    inflateEnd(&s);
    return rc == Z_STREAM_END && out.size() == want;
}

// `pastEndSeeks`: whether the stream can be positioned beyond its end
// (files can, memory streams cannot); it matters only for empty payloads.
inline Expected expect(const uint8_t* data, size_t size, bool pastEndSeeks) {
    Expected e;
    e.mayStoreBlock = false;
    if (size < 24) {
        e.status = -2;
        return e;
    }
    const uint32_t magic = le(data, 4);
    const uint32_t version = le(data + 4, 2);
    const uint32_t flags = le(data + 6, 2);
    const uint32_t unpacked = le(data + 8, 4);
    const uint32_t packed = le(data + 12, 4);
    const uint32_t offset = le(data + 16, 4);
    const uint32_t crc = le(data + 20, 4);
    if (magic != kMagic) {
        e.status = -1;
        return e;
    }
    if (version > 1) {
        e.status = -4;
        return e;
    }
    e.sizeStored = true;
    e.size = static_cast<int32_t>(unpacked);
    const bool compressed = (flags & 1) != 0;
    if (unpacked >= kLimit || (compressed && packed >= kLimit)) {
        e.status = -3;
        return e;
    }
    const uint64_t payload = compressed ? packed : unpacked;
    if (offset >= kLimit || offset + payload > size) {
        // An empty payload is only a position, which a file can take anywhere.
        if (offset >= kLimit || payload != 0 || !pastEndSeeks) {
            e.status = -2;
            e.mayStoreBlock = payload == 0;
            return e;
        }
    }
    e.mayStoreBlock = true;
    Bytes plain;
    if (compressed) {
        const uint8_t* in = offset <= size ? data + offset : data + size;
        if (!inflateExactly(in, packed, unpacked, plain)) {
            e.status = -1;
            return e;
        }
    } else {
        plain.assign(data + offset, data + offset + unpacked);
    }
    if (static_cast<uint32_t>(crc32(0L, plain.data(), static_cast<uInt>(plain.size()))) != crc) {
        e.status = -1;
        return e;
    }
    e.status = 0;
    e.plain = std::move(plain);
    return e;
}

// A broken promise: say what it was and stop, so the fuzzer keeps the input.
[[noreturn]] inline void broken(const char* what, int32_t got, int32_t wanted) {
    std::fprintf(stderr, "oracle: %s (got %d, expected %d)\n", what, got, wanted);
    std::abort();
}

inline bool documented(int32_t status) {
    return status == 0 || status == -1 || status == -2 || status == -3 || status == -4;
}

}  // namespace fuzzoracle
