// Shared by the codec's tests: file helpers, plain zlib as the reference,
// reading through the codec, and limits for a step run in a child process.
// Data, hand-made containers, the scoped directory and the child itself
// come from the helpers all test folders share.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <stdlib.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "RetronData.h"
#ifndef _WIN32
#include "child_process.h"
#endif
#include "temp_dir.h"
#include "test_files.h"
#include "test_data.h"
#include "zlib_reference.h"

namespace codectest {

namespace fs = std::filesystem;
using namespace quorvanetest;

// ---- little-endian fields, read by hand -----------------------------------------

inline uint16_t le16(const Bytes& b, size_t off) {
    return static_cast<uint16_t>(b.at(off) | (b.at(off + 1) << 8));
}

inline uint32_t le32(const Bytes& b, size_t off) {
    return static_cast<uint32_t>(b.at(off)) | (static_cast<uint32_t>(b.at(off + 1)) << 8) |
           (static_cast<uint32_t>(b.at(off + 2)) << 16) | (static_cast<uint32_t>(b.at(off + 3)) << 24);
}

// ---- zlib as the reference --------------------------------------------------

// A stream from a deflate set up unlike compress2: other windows, memory
// levels, strategies, wrappers, a preset dictionary.
inline Bytes zDeflate(const Bytes& in, int level, int windowBits, int memLevel, int strategy,
                      const Bytes* dictionary = nullptr) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, windowBits, memLevel, strategy), Z_OK);
    if (dictionary != nullptr) {
        EXPECT_EQ(deflateSetDictionary(&s, dictionary->data(), static_cast<uInt>(dictionary->size())),
                  Z_OK);
    }
    Bytes out(deflateBound(&s, in.size()) + 64);
    s.next_in = const_cast<Bytef*>(in.data());
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// Inflates a whole zlib stream, however long its output; false on any error.
inline bool zInflate(const Bytes& in, Bytes& out) {
    z_stream s{};
    if (inflateInit(&s) != Z_OK)
        return false;
    out.clear();
    s.next_in = const_cast<Bytef*>(in.data());
    s.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    uint8_t chunk[16384];
    while (rc == Z_OK) {
        s.next_out = chunk;
        s.avail_out = sizeof chunk;
        rc = inflate(&s, Z_NO_FLUSH);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - s.avail_out));
    }
    inflateEnd(&s);
    return rc == Z_STREAM_END;
}

// ---- files --------------------------------------------------------------------


// The export's temporaries, which must never outlive a call.
inline std::vector<std::string> strayTemporaries(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& name : entriesOf(dir))
        if (name.rfind(".quorvane-", 0) == 0)
            found.push_back(name);
    return found;
}

// An empty vector's data() is null; how the codec takes a null buffer has a
// test of its own, so elsewhere it is handed a real address.
inline int32_t writeFrom(cRetronData& codec, const Bytes& plain, bool compress) {
    static const uint8_t none = 0;
    return codec.write(plain.empty() ? &none : plain.data(), static_cast<int32_t>(plain.size()), compress);
}

// ---- decoding through the codec, with the ownership rules observed -----------

// What a read call stored through its two out-parameters.
struct Outcome {
    int32_t status = 0;
    bool blockStored = false;  // destBuf was written
    bool sizeStored = false;   // destBufSize was written
    int32_t size = 0;
    Bytes data;                // the block's bytes when one was stored
};

inline uint8_t* sentinelBlock() {
    static uint8_t marker;
    return &marker;
}
constexpr int32_t kSizeSentinel = 0x5A5A5A5A;

// Frees whatever the call handed out; LeakSanitizer sees every miss.
inline Outcome collect(int32_t status, uint8_t* block, int32_t size) {
    Outcome o;
    o.status = status;
    o.blockStored = block != sentinelBlock();
    o.sizeStored = size != kSizeSentinel;
    o.size = size;
    if (o.blockStored) {
        if (block != nullptr && o.sizeStored && size >= 0)
            o.data.assign(block, block + size);
        std::free(block);
    }
    return o;
}

// The stream form on a file we open ourselves.
inline Outcome readStream(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return {};
    }
    cRetronData codec("unused-by-the-stream-form");
    uint8_t* block = sentinelBlock();
    int32_t size = kSizeSentinel;
    const int32_t status = codec.read(f, &block, &size);
    std::fclose(f);
    return collect(status, block, size);
}

// The object form: work file first, then the container.
inline Outcome readObject(const std::string& containerName) {
    cRetronData codec(containerName.c_str());
    uint8_t* block = sentinelBlock();
    int32_t size = kSizeSentinel;
    const int32_t status = codec.read(&block, &size);
    return collect(status, block, size);
}

#ifndef _WIN32
// ---- limits for steps run in a child process --------------------------------

// Makes every write past `bytes` in this process fail with EFBIG.
inline void limitFileSize(rlim_t bytes) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &lim);
}
#endif

}  // namespace codectest
