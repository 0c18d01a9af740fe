// Round trips through the codec, and plain zlib on the other side of each
// direction: it inflates what the codec writes, and the codec reads what
// zlib writes with settings other than its own.
#include "codec_test_support.h"

namespace codectest {
namespace {

class RoundTripTest : public TempDirTest {};

struct Sample {
    std::string name;
    Bytes data;
};

// Gives two samples for each size, one random, which deflate can hardly shrink, and one save-like.
// The seeds are derived from the size, so every run uses the same data.
std::vector<Sample> samples(std::initializer_list<size_t> sizes) {
    std::vector<Sample> v;
    for (size_t n : sizes) {
        v.push_back({"random " + std::to_string(n), randomBytes(n, static_cast<uint32_t>(n) + 1)});
        v.push_back({"save-like " + std::to_string(n), saveLike(n, static_cast<uint32_t>(n) + 2)});
    }
    return v;
}

// The way the window uses the codec: convert in place, then export.
TEST_F(RoundTripTest, InPlaceFileAndBack) {
    for (const auto& s : samples({1, 4096, 1 << 20, 8 << 20})) {
        for (bool compress : {true, false}) {
            SCOPED_TRACE(s.name + (compress ? ", compressed" : ", stored"));
            const std::string name = path("game.srm");
            const std::string dest = path("back.srm");
            writeBytes(name, s.data);
            // One codec object does both the write and the read, so it must pick up the file as it
            // is after the conversion. readObject then decodes the same name once more.
            cRetronData codec(name.c_str());
            ASSERT_EQ(codec.write(name.c_str(), compress), RETRON_OK);
            ASSERT_EQ(codec.read(dest.c_str()), RETRON_OK);
            // The vectors are compared inside EXPECT_TRUE, so that a mismatch does not print
            // megabytes of bytes.
            EXPECT_TRUE(readBytes(dest) == s.data);
            const Outcome o = readObject(name);
            EXPECT_EQ(o.status, RETRON_OK);
            EXPECT_TRUE(o.data == s.data);
            // The full listing also shows that no game.srm.sav is left after the conversion.
            EXPECT_EQ(entriesOf(dir_), (std::vector<std::string>{"back.srm", "game.srm"}));
            std::remove(name.c_str());
            std::remove(dest.c_str());
        }
    }
}

TEST_F(RoundTripTest, BuffersAndBack) {
    for (const auto& s : samples({0, 1, 2, 255, 65537})) {
        for (bool compress : {true, false}) {
            SCOPED_TRACE(s.name + (compress ? ", compressed" : ", stored"));
            // The file is not removed between rounds, so every write after the first replaces an
            // existing container.
            const std::string name = path("c");
            cRetronData codec(name.c_str());
            ASSERT_EQ(writeFrom(codec, s.data, compress), RETRON_OK);
            uint8_t* block = nullptr;
            // Starts at -1 so that the empty sample proves a size of 0 was really stored.
            int32_t size = -1;
            ASSERT_EQ(codec.read(&block, &size), RETRON_OK);
            ASSERT_EQ(size, static_cast<int32_t>(s.data.size()));
            EXPECT_EQ(Bytes(block, block + size), s.data);
            std::free(block);
        }
    }
}

// zlib, not the codec, takes the container apart.
TEST_F(RoundTripTest, ZlibInflatesWhatTheCodecWrites) {
    for (const auto& s : samples({1, 1000, 1 << 20})) {
        SCOPED_TRACE(s.name);
        const std::string name = path("c");
        cRetronData codec(name.c_str());
        ASSERT_EQ(codec.write(s.data.data(), static_cast<int32_t>(s.data.size()), true), RETRON_OK);
        const Bytes file = readBytes(name);
        ASSERT_GE(file.size(), 24u);
        // The payload follows the 24-byte header; the field at 12 holds its packed length and the
        // one at 20 the crc of the plain bytes. The ASSERT above keeps these iterators within the
        // file.
        const Bytes payload(file.begin() + 24, file.end());
        EXPECT_EQ(le32(file, 12), payload.size());
        Bytes inflated;
        ASSERT_TRUE(zInflate(payload, inflated));
        EXPECT_TRUE(inflated == s.data);
        EXPECT_EQ(le32(file, 20), crcOf(s.data));
        // Stricter than inflating: the payload must match compress2 byte for byte, so a change of
        // level or other deflate settings in the writer fails here even if the data still reads
        // back.
        EXPECT_TRUE(payload == zCompress(s.data, Z_DEFAULT_COMPRESSION)) << "compress2 at the default level";
    }
}

// The standard CRC-32 check value, independent of any zlib.
TEST_F(RoundTripTest, CrcIsTheStandardCrc32) {
    const std::string check = "123456789";
    const Bytes plain(check.begin(), check.end());
    for (bool compress : {true, false}) {
        const std::string name = path("c");
        cRetronData codec(name.c_str());
        ASSERT_EQ(codec.write(plain.data(), static_cast<int32_t>(plain.size()), compress), RETRON_OK);
        const Bytes file = readBytes(name);
        // The check value is 0xCBF43926, stored lowest byte first. It is the same for both forms
        // because the crc covers the plain bytes, not the payload.
        EXPECT_EQ(Bytes(file.begin() + 20, file.begin() + 24), (Bytes{0x26, 0x39, 0xF4, 0xCB}));
    }
}

// Makes a zlib stream with a flush after every step bytes of input. step must not be 0, since it
// is a divisor and the loop's increment.
Bytes deflateInSteps(const Bytes& in, size_t step, int flush) {
    z_stream s{};
    EXPECT_EQ(deflateInit(&s, 6), Z_OK);
    // deflateBound does not allow for repeated flushes, so 16 bytes are added for each step and 64
    // for the rest. For 120000 bytes in steps of 50 that is 2400 * 16 = 38400 extra.
    Bytes out(deflateBound(&s, in.size()) + in.size() / step * 16 + 64);
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    for (size_t at = 0; at < in.size(); at += step) {
        s.next_in = const_cast<Bytef*>(in.data() + at);
        // The last piece may be shorter: 120000 bytes in steps of 777 end with one of 342.
        s.avail_in = static_cast<uInt>(std::min(step, in.size() - at));
        EXPECT_EQ(deflate(&s, flush), Z_OK);
    }
    // All input has been taken by now; this call writes the end of the stream. Z_STREAM_END also
    // confirms that the output buffer was large enough.
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

TEST_F(RoundTripTest, StreamsFromOtherDeflateSettingsReadBack) {
    // Random bytes between two save-like stretches give the encoder both kinds of data in one
    // stream. At 120000 bytes the input is also longer than the largest deflate window, 32 KiB.
    const Bytes plain = concat({saveLike(60000, 40), randomBytes(20000, 41), saveLike(40000, 42)});
    struct Stream {
        std::string name;
        Bytes z;
    };
    std::vector<Stream> streams;
    for (int level : {0, 1, 9})
        streams.push_back({"compress2 level " + std::to_string(level), zCompress(plain, level)});
    const std::pair<int, const char*> strategies[] = {{Z_DEFAULT_STRATEGY, "default"},
                                                      {Z_FILTERED, "filtered"},
                                                      {Z_HUFFMAN_ONLY, "huffman only"},
                                                      {Z_RLE, "rle"},
                                                      {Z_FIXED, "fixed"}};
    // Seven window sizes, three memory levels and five strategies give 105 streams. The window
    // bits are recorded in the zlib header, so the reader has to accept every size from 512 bytes
    // to 32 KiB.
    for (int windowBits = 9; windowBits <= 15; ++windowBits)
        for (int memLevel : {1, 8, 9})
            for (const auto& [strategy, sname] : strategies)
                streams.push_back({"window " + std::to_string(windowBits) + ", memLevel " + std::to_string(memLevel) +
                                       ", " + sname,
                                   zDeflate(plain, 6, windowBits, memLevel, strategy)});
    // Flushes put block boundaries inside the stream where a single compress2 call would not. A
    // full flush also drops the history, so later data cannot refer back past it.
    streams.push_back({"sync flush every 1000 bytes", deflateInSteps(plain, 1000, Z_SYNC_FLUSH)});
    streams.push_back({"full flush every 777 bytes", deflateInSteps(plain, 777, Z_FULL_FLUSH)});
    streams.push_back({"partial flush every 50 bytes", deflateInSteps(plain, 50, Z_PARTIAL_FLUSH)});

    const std::string name = path("foreign.rtn");
    for (const auto& s : streams) {
        SCOPED_TRACE(s.name);
        // The header describes the same plain data each time; only the stream inside differs, so a
        // failure points to the settings named in the trace.
        writeBytes(name, compressedContainer(plain, s.z));
        const Outcome o = readObject(name);
        EXPECT_EQ(o.status, RETRON_OK);
        EXPECT_TRUE(o.data == plain);
    }
}

}  // namespace
}  // namespace codectest
