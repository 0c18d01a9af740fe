// Made-up saves and containers built by hand, so hostile headers are made
// without the codec's help. No test framework here: the fuzz seed maker
// uses it too.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

namespace quorvanetest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMagic = 0x354E5452;

// ---- data -----------------------------------------------------------------

inline Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

// What a cartridge save looks like: long erased (0xFF) or cleared (0x00)
// runs, with short stretches of real data between them. Shorter runs give
// a small save more of each.
inline Bytes saveLike(size_t n, uint32_t seed, uint32_t longestRun = 4096, uint32_t longestData = 512) {
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(n);
    while (out.size() < n) {
        const uint32_t kind = rng() % 3;
        size_t len = kind < 2 ? 16 + rng() % longestRun : 8 + rng() % longestData;
        len = std::min(len, n - out.size());
        for (size_t i = 0; i < len; ++i)
            out.push_back(kind == 0 ? 0x00 : kind == 1 ? 0xFF : static_cast<uint8_t>(rng()));
    }
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- little-endian fields, written by hand ---------------------------------

inline void putLe16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

inline void putLe32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// ---- containers made by hand -------------------------------------------------

struct Hdr {
    uint32_t magic = kMagic;
    uint16_t version = 1;
    uint16_t flags = 0;
    uint32_t unpackedSize = 0;
    uint32_t packedSize = 0;
    uint32_t dataOffset = 24;
    uint32_t crc = 0;
};

inline Bytes headerBytes(const Hdr& h) {
    Bytes b;
    putLe32(b, h.magic);
    putLe16(b, h.version);
    putLe16(b, h.flags);
    putLe32(b, h.unpackedSize);
    putLe32(b, h.packedSize);
    putLe32(b, h.dataOffset);
    putLe32(b, h.crc);
    return b;
}

inline uint32_t crcOf(const Bytes& b) {
    return static_cast<uint32_t>(crc32(0L, b.data(), static_cast<uInt>(b.size())));
}

// The headers the writer puts before these bytes.
inline Hdr storedHdr(const Bytes& plain) {
    Hdr h;
    h.unpackedSize = static_cast<uint32_t>(plain.size());
    h.crc = crcOf(plain);
    return h;
}

inline Hdr packedHdr(const Bytes& plain, const Bytes& stream) {
    Hdr h = storedHdr(plain);
    h.flags = 1;
    h.packedSize = static_cast<uint32_t>(stream.size());
    return h;
}

// What zlib's compress2 makes of these bytes; empty only where zlib refuses,
// as no zlib stream is.
inline Bytes zlibDeflated(const Bytes& in, int level = Z_DEFAULT_COMPRESSION) {
    uLongf len = compressBound(static_cast<uLong>(in.size()));
    Bytes out(len);
    if (compress2(out.data(), &len, in.data(), static_cast<uLong>(in.size()), level) != Z_OK)
        return {};
    out.resize(len);
    return out;
}

inline Bytes storedContainer(const Bytes& plain) {
    return concat(headerBytes(storedHdr(plain)), plain);
}

inline Bytes compressedContainer(const Bytes& plain, const Bytes& stream) {
    return concat(headerBytes(packedHdr(plain, stream)), stream);
}

}  // namespace quorvanetest
