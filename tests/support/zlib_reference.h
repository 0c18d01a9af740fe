// zlib itself as the reference the codec is held against: what compress2
// makes of some bytes, and the container the codec must make of them.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include "test_data.h"

namespace quorvanetest {

inline Bytes zCompress(const Bytes& in, int level = Z_DEFAULT_COMPRESSION) {
    Bytes out = zlibDeflated(in, level);
    EXPECT_FALSE(out.empty()) << "compress2 failed";
    return out;
}

inline Bytes compressedOf(const Bytes& plain) {
    return compressedContainer(plain, zCompress(plain));
}

}  // namespace quorvanetest
