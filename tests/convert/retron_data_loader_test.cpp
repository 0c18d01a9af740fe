// Loading a plain file whole (or not at all), and the status codes' messages.
#include "codec_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <set>

namespace codectest {
namespace {

class LoaderTest : public TempDirTest {};

TEST_F(LoaderTest, WholeFileIsLoaded) {
    fs::create_directory(path("real"));
    for (size_t n : {size_t{1}, size_t{4095}, size_t{65536}, size_t{3} << 20}) {
        SCOPED_TRACE(n);
        const Bytes data = randomBytes(n, static_cast<uint32_t>(n));
        writeBytes(path("real/f"), data);
        std::error_code ec;
        fs::remove(path("link"), ec);
        fs::create_symlink("real/f", path("link"));
        for (const char* name : {"real/f", "link"}) {
            uint8_t* block = nullptr;
            int32_t size = -1;
            ASSERT_TRUE(cRetronData::readFile(path(name).c_str(), &block, &size)) << name;
            ASSERT_EQ(size, static_cast<int32_t>(n));
            EXPECT_EQ(Bytes(block, block + size), data);
            std::free(block);
        }
    }
}

TEST_F(LoaderTest, AbsentFileLeavesTheOutputsAlone) {
    uint8_t* block = sentinelBlock();
    int32_t size = kSizeSentinel;
    EXPECT_FALSE(cRetronData::readFile(path("absent").c_str(), &block, &size));
    EXPECT_EQ(block, sentinelBlock());
    EXPECT_EQ(size, kSizeSentinel);
}

// Nothing here may be loaded, not even in part; each refusal is prompt (the
// child's alarm turns a blocked open into a failure) and a write from such a
// file creates nothing.
TEST_F(LoaderTest, FilesThatAreNotLoaded) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    auto sparse = [](off_t size) {
        return [size](const std::string& p) {
            const int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ftruncate(fd, size), 0);
            // a few real bytes at the start, so a truncated size would load them
            ASSERT_EQ(pwrite(fd, "abcde", 5, 0), 5);
            close(fd);
        };
    };
    const Case cases[] = {
        {"empty file", [](const std::string& p) { writeBytes(p, {}); }},
        {"directory", [](const std::string& p) { fs::create_directory(p); }},
        {"link to a directory",
         [&](const std::string& p) {
             fs::create_directory(p + ".d");
             fs::create_symlink(p + ".d", p);
         }},
        {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"2^31 bytes", sparse(off_t{1} << 31)},
        {"2^31 + 1 bytes", sparse((off_t{1} << 31) + 1)},
        {"2^32 bytes (0 in 32 bits)", sparse(off_t{1} << 32)},
        {"2^32 + 5 bytes (5 in 32 bits)", sparse((off_t{1} << 32) + 5)},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = path("src" + std::to_string(i++));
        c.make(src);
        const auto before = entriesOf(dir_);
        const int32_t loaded = inChild([&] {
            uint8_t* block = nullptr;
            int32_t size = 0;
            const bool ok = cRetronData::readFile(src.c_str(), &block, &size);
            if (ok)
                std::free(block);
            return ok ? -60 : 0;
        }, 10);
        EXPECT_EQ(loaded, 0) << "-60: loaded; 1014: blocked";
        const std::string target = path("target");
        const int32_t written = inChild([&] {
            cRetronData codec(target.c_str());
            return codec.write(src.c_str(), true);
        }, 10);
        EXPECT_EQ(written, RETRON_ERR_FILE);
        EXPECT_EQ(entriesOf(dir_), before);
    }
}

TEST(StatusMessageTest, EveryCodeHasItsOwnShortMessage) {
    EXPECT_EQ(RETRON_OK, 0);
    EXPECT_EQ(RETRON_ERR_INVALID, -1);
    EXPECT_EQ(RETRON_ERR_FILE, -2);
    EXPECT_EQ(RETRON_ERR_MEMORY, -3);
    EXPECT_EQ(RETRON_ERR_VERSION, -4);
    EXPECT_EQ(RETRON_ERR_COMPRESS, -5);

    std::set<std::string> seen;
    for (int32_t code = 0; code >= -5; --code) {
        SCOPED_TRACE(code);
        const char* text = retronStatusMessage(code);
        ASSERT_NE(text, nullptr);
        const std::string s(text);
        EXPECT_FALSE(s.empty());
        EXPECT_LT(s.size(), 80u);
        for (char ch : s)
            EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << "plain English text";
        EXPECT_TRUE(seen.insert(s).second) << "shared with another code: " << s;
    }
    for (int32_t code : {1, -6, 42, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(code);
        const char* text = retronStatusMessage(code);
        ASSERT_NE(text, nullptr);
        EXPECT_NE(std::string(text), "");
        EXPECT_EQ(seen.count(text), 0u) << "an unknown code must not pass for a known one";
    }
}

}  // namespace
}  // namespace codectest
