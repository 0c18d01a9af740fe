// Failures a file system alone will not provoke: memory that runs out (an
// address-space limit in a child process) and zlib refusing to compress
// (compress2 is replaced in this program so it can be told to fail).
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

extern "C" int compress2(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen, int level) {
    ++compressCalls;
    if (compressResult != Z_OK)
        return compressResult;
    using Fn = int (*)(Bytef*, uLongf*, const Bytef*, uLong, int);
    static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "compress2"));
    return real(dest, destLen, source, sourceLen, level);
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
    ASSERT_EQ(compressCalls, 1) << "the codec's compress2 call must come through here";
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

// No room for the compression block: -3 with the work file created and
// empty; a stored write of the same bytes needs no such block.
TEST_F(FailureTest, CompressionBlockThatCannotBeHad) {
    const Bytes oldContainer = storedContainer(saveLike(100, 22));
    const std::string target = path("t");
    const size_t n = size_t{64} << 20;
    for (bool compress : {true, false}) {
        SCOPED_TRACE(compress ? "compressed" : "stored");
        writeBytes(target, oldContainer);
        const int32_t status = inChild([&] {
            auto* plain = static_cast<uint8_t*>(std::malloc(n));
            if (plain == nullptr)
                return -100;
            std::memset(plain, 0xFF, n);
            if (!limitAddressSpace(size_t{16} << 20))
                return -101;
            cRetronData codec(target.c_str());
            return codec.write(plain, static_cast<int32_t>(n), compress);
        });
        if (compress) {
            EXPECT_EQ(status, RETRON_ERR_MEMORY);
            EXPECT_EQ(readBytes(target), oldContainer);
            ASSERT_TRUE(present(target + ".sav"));
            EXPECT_EQ(fs::file_size(target + ".sav"), 0u);
        } else {
            EXPECT_EQ(status, RETRON_OK);
            EXPECT_FALSE(present(target + ".sav"));
            EXPECT_EQ(fs::file_size(target), 24 + n);
        }
        fs::remove(target + ".sav");
    }
}

// Sizes below 2^31 that the file does hold (sparse, so the test is cheap) but
// that still cannot be allocated: -3, with the ownership rules of the step
// that failed.
TEST_F(FailureTest, ReadBlocksThatCannotBeHad) {
    struct Case {
        const char* name;
        Hdr hdr;
        bool blockHandedOut;
    };
    Hdr output;
    output.unpackedSize = 0x7FFFFFF0;
    Hdr packed;
    packed.flags = 1;
    packed.unpackedSize = 10;
    packed.packedSize = 0x7FFFFFF0;
    const Case cases[] = {
        {"output block", output, false},
        {"packed block", packed, true},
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
        EXPECT_EQ(status, RETRON_ERR_MEMORY) << "-50: block rule broken, -51: size not stored";
    }
}

}  // namespace
}  // namespace codectest
