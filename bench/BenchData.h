// Deterministic bytes for the benchmarks, made in pieces so that a large file
// can be streamed to disk without being held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

enum class DataKind { saveLike, random };

inline const char* dataKindName(DataKind kind) {
    return kind == DataKind::saveLike ? "save" : "random";
}

// Save-like: long runs of 0x00 or 0xFF (512 B to 16 KiB) with stretches of
// random bytes (16 B to 1 KiB) between them, the way battery saves look.
class cDataSource {
public:
    explicit cDataSource(DataKind kind, uint64_t seed = 0x51A7E5EED5A7Eull)
        : kind(kind), state(seed) {}

    void fill(uint8_t* out, size_t n) {
        if (kind == DataKind::random) {
            fillRandom(out, n);
            return;
        }
        while (n > 0) {
            if (left == 0)
                nextStretch();
            const size_t take = n < left ? n : left;
            if (inRandomStretch)
                fillRandom(out, take);
            else
                std::memset(out, runByte, take);
            out += take;
            n -= take;
            left -= take;
        }
    }

private:
    // splitmix64: tiny, fast and the same everywhere
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    void fillRandom(uint8_t* out, size_t n) {
        while (n >= 8) {
            const uint64_t v = next();
            std::memcpy(out, &v, 8);
            out += 8;
            n -= 8;
        }
        if (n > 0) {
            const uint64_t v = next();
            std::memcpy(out, &v, n);
        }
    }

    void nextStretch() {
        const uint64_t r = next();
        inRandomStretch = !inRandomStretch;
        if (inRandomStretch) {
            left = 16 + static_cast<size_t>(r % 1009);
        } else {
            left = 512 + static_cast<size_t>(r % 15873);
            runByte = (r >> 32) & 1 ? 0xFF : 0x00;
        }
    }

    DataKind kind;
    uint64_t state;
    size_t left = 0;
    bool inRandomStretch = true;  // so that a save starts with a run
    uint8_t runByte = 0;
};

inline std::vector<uint8_t> makeData(DataKind kind, size_t size) {
    std::vector<uint8_t> data(size);
    cDataSource(kind).fill(data.data(), size);
    return data;
}

inline std::string sizeLabel(size_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0)
        return std::to_string(bytes >> 20) + "MiB";
    if (bytes >= 1024 && bytes % 1024 == 0)
        return std::to_string(bytes >> 10) + "KiB";
    return std::to_string(bytes) + "B";
}
