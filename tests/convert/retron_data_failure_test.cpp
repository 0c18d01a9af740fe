// Failures a file system alone will not provoke: memory that runs out (an
// address-space limit in a child process) and zlib refusing to compress
// (deflate is replaced in this program so it can be told to fail).
#include "codec_test_support.h"

#include <dlfcn.h>

#include <atomic>

// Allocations fail here on purpose; under AddressSanitizer that must give a
// null pointer, as it does without it.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {
std::atomic<int> compressCalls{0};
std::atomic<int> compressResult{Z_OK};  // Z_OK: hand the call to zlib
}  // namespace

extern "C" int deflate(z_streamp strm, int flush) {
    ++compressCalls;
    if (compressResult != Z_OK)
        return compressResult;
    using Fn = int (*)(z_streamp, int);
    static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "deflate"));
    return real(strm, flush);
}

namespace codectest {
namespace {

class FailureTest : public TempDirTest {
protected:
    void TearDown() override {
        compressResult = Z_OK;
        TempDirTest::TearDown();
    }
};

TEST_F(FailureTest, FailedCompressionLeavesAnEmptyWorkFile) {
    const Bytes plain = saveLike(10000, 1);
    const Bytes oldContainer = storedContainer(saveLike(300, 2));
    const std::string target = path("t");
    writeBytes(target, oldContainer);

    compressCalls = 0;
    {
        cRetronData codec(target.c_str());
        ASSERT_EQ(codec.write(plain.data(), static_cast<int32_t>(plain.size()), true), RETRON_OK);
    }
    ASSERT_GE(compressCalls, 1) << "the codec's deflate calls must come through here";
    writeBytes(target, oldContainer);

    for (int zerr : {Z_MEM_ERROR, Z_BUF_ERROR, Z_STREAM_ERROR}) {
        SCOPED_TRACE(zerr);
        writeBytes(target + ".sav", randomBytes(5000, 3));  // stale
        compressResult = zerr;
        cRetronData codec(target.c_str());
        EXPECT_EQ(codec.write(plain.data(), static_cast<int32_t>(plain.size()), true), RETRON_ERR_COMPRESS);
        EXPECT_EQ(readBytes(target), oldContainer);
        ASSERT_TRUE(present(target + ".sav"));
        EXPECT_EQ(fs::file_size(target + ".sav"), 0u);
        // The reader passes over the empty work file.
        const Outcome o = readObject(target);
        EXPECT_EQ(o.status, RETRON_OK);
        EXPECT_EQ(o.data, saveLike(300, 2));
        // Storing needs no zlib.
        EXPECT_EQ(codec.write(plain.data(), static_cast<int32_t>(plain.size()), false), RETRON_OK);
        EXPECT_EQ(readBytes(target), storedContainer(plain));
        writeBytes(target, oldContainer);
    }
}

// A write works through the save in pieces: 64 MiB convert under an
// address-space limit of 16 MiB more than the caller's own block, compressed
// as compress2 would and stored, and the old container stays until then.
TEST_F(FailureTest, WritingNeedsNoBlockTheSizeOfTheSave) {
    const Bytes oldContainer = storedContainer(saveLike(100, 22));
    const std::string target = path("t");
    const size_t n = size_t{64} << 20;
    const Bytes plain(n, 0xFF);
    for (bool compress : {true, false}) {
        SCOPED_TRACE(compress ? "compressed" : "stored");
        writeBytes(target, oldContainer);
        const int32_t status = inChild([&] {
            if (!limitAddressSpace(size_t{16} << 20))
                return -101;
            cRetronData codec(target.c_str());
            return codec.write(plain.data(), static_cast<int32_t>(n), compress);
        });
        ASSERT_EQ(status, RETRON_OK);
        EXPECT_FALSE(present(target + ".sav"));
        EXPECT_TRUE(readBytes(target) ==
                    (compress ? compressedContainer(plain, zCompress(plain)) : storedContainer(plain)));
    }
}

// Sizes below 2^31 that the file does hold (sparse, so the test is cheap),
// under a 64 MiB address-space limit: an output block that cannot be had is
// -3 and not handed out; a packed payload of 2 GiB needs no block of its
// size, so it is read through and found damaged (zeros are no zlib stream).
TEST_F(FailureTest, ReadBlocksThatCannotBeHad) {
    struct Case {
        const char* name;
        Hdr hdr;
        bool blockHandedOut;
        int32_t status;
    };
    Hdr output;
    output.unpackedSize = 0x7FFFFFF0;
    Hdr packed;
    packed.flags = 1;
    packed.unpackedSize = 10;
    packed.packedSize = 0x7FFFFFF0;
    const Case cases[] = {
        {"output block", output, false, RETRON_ERR_MEMORY},
        {"packed payload", packed, true, RETRON_ERR_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = path("big.rtn");
        writeBytes(name, headerBytes(c.hdr));
        ASSERT_EQ(truncate(name.c_str(), 24 + off_t{0x7FFFFFF0}), 0);
        const int32_t status = inChild([&] {
            if (!limitAddressSpace(size_t{64} << 20))
                return -101;
            const Outcome o = readStream(name);
            if (o.blockStored != c.blockHandedOut)
                return -50;
            if (!o.sizeStored || o.size != static_cast<int32_t>(c.hdr.unpackedSize))
                return -51;
            return o.status;
        });
        EXPECT_EQ(status, c.status) << "-50: block rule broken, -51: size not stored";
    }
}

}  // namespace
}  // namespace codectest
