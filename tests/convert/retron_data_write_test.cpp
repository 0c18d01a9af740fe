// Writing a container: the work file beside the target, the states a failed
// write leaves on disk, and conversion of a plain file in place.
#include "codec_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace codectest {
namespace {

class WriteTest : public TempDirTest {
protected:
    // Decodes a file as a container with the stream form; status 0 expected.
    Bytes decoded(const std::string& name) {
        const Outcome o = readStream(name);
        EXPECT_EQ(o.status, RETRON_OK) << name;
        return o.data;
    }
};

TEST_F(WriteTest, AbsentTargetReceivesTheWorkFile) {
    const Bytes plain = saveLike(20000, 3);
    for (bool compress : {true, false}) {
        SCOPED_TRACE(compress ? "compressed" : "stored");
        const std::string target = path("game.srm");
        cRetronData codec(target.c_str());
        ASSERT_EQ(codec.write(plain.data(), static_cast<int32_t>(plain.size()), compress), RETRON_OK);
        EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"game.srm"});
        EXPECT_EQ(decoded(target), plain);
        std::remove(target.c_str());
    }
}

TEST_F(WriteTest, ExistingTargetIsReplaced) {
    const std::string target = path("game.srm");
    writeBytes(target, randomBytes(100000, 8));
    const Bytes plain = saveLike(5000, 4);
    cRetronData codec(target.c_str());
    ASSERT_EQ(codec.write(plain.data(), static_cast<int32_t>(plain.size()), true), RETRON_OK);
    EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"game.srm"});
    EXPECT_EQ(decoded(target), plain);
}

// A null buffer is fine with no bytes. Run in a child, so that a sanitizer
// stopping at undefined behaviour fails this test alone and cleans up.
TEST_F(WriteTest, EmptyInputGivesAnEmptyContainer) {
    const uint8_t one = 0;
    const uint8_t* sources[] = {&one, nullptr};
    for (const uint8_t* src : sources) {
        for (bool compress : {true, false}) {
            SCOPED_TRACE(std::string(src ? "buffer" : "null") + (compress ? ", compressed" : ", stored"));
            const std::string target = path("empty.rtn");
            const int32_t status = inChild([&] {
                cRetronData codec(target.c_str());
                return codec.write(src, 0, compress);
            });
            ASSERT_EQ(status, RETRON_OK) << "3000 and up: stopped by a sanitizer";
            const Bytes file = readBytes(target);
            EXPECT_EQ(le32(file, 8), 0u);
            EXPECT_EQ(le32(file, 20), 0u) << "crc32 of no bytes";
            if (!compress) {
                EXPECT_EQ(file.size(), 24u);
            }
            const Outcome o = readStream(target);
            EXPECT_EQ(o.status, RETRON_OK);
            EXPECT_EQ(o.size, 0);
            std::remove(target.c_str());
        }
    }
}

// Refused before any file is touched: a stale work file and the target stay.
TEST_F(WriteTest, ImpossibleSourceBufferTouchesNothing) {
    const std::string target = path("t");
    const Bytes old = randomBytes(300, 1);
    const Bytes stale = randomBytes(200, 2);
    writeBytes(target, old);
    writeBytes(target + ".sav", stale);
    const uint8_t data[4] = {1, 2, 3, 4};
    struct Case {
        const char* name;
        const uint8_t* buf;
        int32_t size;
    };
    const Case cases[] = {{"negative size", data, -1},
                          {"most negative size", data, INT32_MIN},
                          {"null with a size", nullptr, 4}};
    for (const auto& c : cases) {
        for (bool compress : {true, false}) {
            SCOPED_TRACE(c.name);
            cRetronData codec(target.c_str());
            EXPECT_EQ(codec.write(c.buf, c.size, compress), RETRON_ERR_FILE);
            EXPECT_EQ(readBytes(target), old);
            EXPECT_EQ(readBytes(target + ".sav"), stale);
        }
    }
}

// The work file is truncated, not overwritten in place: with the target a
// directory the work file stays behind and shows exactly the new container.
TEST_F(WriteTest, StaleWorkFileIsEmptiedFirst) {
    const Bytes plain = saveLike(1000, 5);
    const std::string target = path("t");
    const std::string work = target + ".sav";

    writeBytes(work, randomBytes(50000, 6));
    {
        cRetronData codec(target.c_str());
        ASSERT_EQ(codec.write(plain.data(), static_cast<int32_t>(plain.size()), false), RETRON_OK);
    }
    EXPECT_EQ(readBytes(target), storedContainer(plain));
    EXPECT_FALSE(present(work));

    std::remove(target.c_str());
    fs::create_directory(target);
    writeBytes(work, randomBytes(50000, 7));
    cRetronData codec(target.c_str());
    ASSERT_EQ(codec.write(plain.data(), static_cast<int32_t>(plain.size()), false), RETRON_ERR_FILE);
    EXPECT_EQ(readBytes(work), storedContainer(plain));
}

TEST_F(WriteTest, PlainFileIsConvertedInPlace) {
    struct Case {
        const char* name;
        Bytes plain;
        bool compress;
    };
    const Case cases[] = {
        {"1 byte, compressed", {0x42}, true},
        {"1 byte, stored", {0x42}, false},
        {"save-like 32 KiB, compressed", saveLike(32768, 9), true},
        {"save-like 32 KiB, stored", saveLike(32768, 9), false},
        {"random 100 KiB, compressed", randomBytes(102400, 10), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = path("game.srm");
        writeBytes(name, c.plain);
        cRetronData codec(name.c_str());
        ASSERT_EQ(codec.write(name.c_str(), c.compress), RETRON_OK);
        EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"game.srm"});
        const Bytes file = readBytes(name);
        EXPECT_EQ(file.size(), c.compress ? 24 + le32(file, 12) : 24 + c.plain.size());
        EXPECT_EQ(decoded(name), c.plain);
        std::remove(name.c_str());
    }
}

// The target's entry is what gets replaced; a file a link pointed to keeps its bytes.
TEST_F(WriteTest, LinkAsTargetIsReplacedNotFollowed) {
    const Bytes plain = saveLike(4000, 12);
    const std::string real = path("real.srm");
    const std::string link = path("link.srm");
    writeBytes(real, plain);
    fs::create_symlink("real.srm", link);
    cRetronData codec(link.c_str());
    ASSERT_EQ(codec.write(link.c_str(), true), RETRON_OK);
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(decoded(link), plain);
    EXPECT_EQ(readBytes(real), plain);
}

// An empty directory too: removing the name "as a file" must not rmdir it.
TEST_F(WriteTest, DirectoryAsTargetIsKeptAndWorkFileStaysComplete) {
    const Bytes plain = saveLike(9000, 13);
    const std::string full = path("full");
    const std::string empty = path("empty");
    fs::create_directory(full);
    writeBytes(full + "/inside", {1, 2, 3});
    fs::create_directory(empty);
    struct Case {
        std::string target;
        std::vector<std::string> inside;
        bool compress;
    };
    const Case cases[] = {{full, {"inside"}, true}, {full, {"inside"}, false}, {empty, {}, true}, {empty, {}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + (c.compress ? ", compressed" : ", stored"));
        cRetronData codec(c.target.c_str());
        EXPECT_EQ(codec.write(plain.data(), static_cast<int32_t>(plain.size()), c.compress), RETRON_ERR_FILE);
        ASSERT_TRUE(fs::is_directory(c.target));
        EXPECT_EQ(entriesOf(c.target), c.inside);
        EXPECT_EQ(decoded(c.target + ".sav"), plain);
        // A folder at the name is no save the work file was made of: the
        // read is of the folder. Once the name is free, the reader finds
        // that complete work file.
        EXPECT_EQ(readObject(c.target).status, RETRON_ERR_FILE);
        fs::rename(c.target, c.target + ".aside");
        const Outcome o = readObject(c.target);
        EXPECT_EQ(o.status, RETRON_OK);
        EXPECT_EQ(o.data, plain);
        fs::rename(c.target + ".aside", c.target);
    }
}

TEST_F(WriteTest, WorkFileThatCannotBeOpenedChangesNothing) {
    const Bytes plain = saveLike(2000, 14);
    const std::string target = path("t");
    writeBytes(target, plain);
    fs::create_directory(target + ".sav");
    writeBytes(target + ".sav/inside", {9});
    const auto before = entriesOf(dir_);
    for (bool compress : {true, false}) {
        SCOPED_TRACE(compress ? "compressed" : "stored");
        cRetronData codec(target.c_str());
        EXPECT_EQ(codec.write(target.c_str(), compress), RETRON_ERR_FILE);
        EXPECT_EQ(readBytes(target), plain);
        EXPECT_EQ(entriesOf(dir_), before);
        EXPECT_EQ(entriesOf(target + ".sav"), std::vector<std::string>{"inside"});
    }
    // No directory to put the work file in.
    cRetronData codec(path("missing/t").c_str());
    EXPECT_EQ(codec.write(plain.data(), static_cast<int32_t>(plain.size()), true), RETRON_ERR_FILE);
    EXPECT_EQ(entriesOf(dir_), before);
}

TEST_F(WriteTest, PlainFileThatCannotBeLoadedChangesNothing) {
    const std::string target = path("t");
    const Bytes old = storedContainer(saveLike(500, 15));
    writeBytes(target, old);
    writeBytes(path("empty"), {});
    fs::create_directory(path("dir"));
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    const auto before = entriesOf(dir_);
    for (const char* source : {"empty", "absent", "dir", "fifo"}) {
        for (bool compress : {true, false}) {
            SCOPED_TRACE(source);
            const std::string src = path(source);
            const int32_t status = inChild([&] {
                cRetronData codec(target.c_str());
                return codec.write(src.c_str(), compress);
            }, 10);
            EXPECT_EQ(status, RETRON_ERR_FILE) << "(1000 + 14 means it blocked)";
            EXPECT_EQ(readBytes(target), old);
            EXPECT_EQ(entriesOf(dir_), before);
        }
    }
    // An empty file converted in place stays as it is.
    cRetronData codec(path("empty").c_str());
    EXPECT_EQ(codec.write(path("empty").c_str(), true), RETRON_ERR_FILE);
    EXPECT_EQ(fs::file_size(path("empty")), 0u);
    EXPECT_EQ(entriesOf(dir_), before);
}

// The work file's name, seen through the file a failed write leaves behind
// and through the reader that takes it.
TEST_F(WriteTest, WorkFileIsTheNamePlusSav) {
    struct Case {
        const char* name;
        const char* work;
    };
    const Case cases[] = {
        {"a", "a.sav"},
        {"x.sav", "x.sav.sav"},
        {"game.srm", "game.srm.sav"},
        {".hidden", ".hidden.sav"},
        {"two words.srm", "two words.srm.sav"},
        {"sauvegarde-\xC3\xA9t\xC3\xA9.srm", "sauvegarde-\xC3\xA9t\xC3\xA9.srm.sav"},
    };
    const Bytes plain = saveLike(700, 16);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sub = path("sub");
        fs::create_directory(sub);
        const std::string target = sub + "/" + c.name;
        fs::create_directory(target);
        {
            cRetronData codec(target.c_str());
            EXPECT_EQ(codec.write(plain.data(), static_cast<int32_t>(plain.size()), true), RETRON_ERR_FILE);
        }
        EXPECT_EQ(entriesOf(sub), (std::vector<std::string>{c.name, c.work}));

        // Beside the plain bytes it wraps, as a conversion in place that
        // stopped leaves it, the work file is what is read.
        fs::remove(target);
        writeBytes(target, plain);
        const Outcome o = readObject(target);
        EXPECT_EQ(o.status, RETRON_OK);
        EXPECT_EQ(o.data, plain) << "the work file was not read";
        fs::remove_all(sub);
    }
}

// Writes that stop midway: -2, the work file partly written, the target
// untouched, and the reader still finds the old container.
TEST_F(WriteTest, ShortWriteLeavesTargetAndPartialWorkFile) {
    struct Case {
        const char* name;
        Bytes plain;
        bool compress;
        rlim_t limit;
    };
    const Case cases[] = {
        {"nothing fits", saveLike(100, 18), false, 0},
        {"header cut", saveLike(100, 18), false, 10},
        {"buffered payload cut at flush", saveLike(1000, 18), false, 500},
        {"large stored payload cut", randomBytes(300000, 19), false, 65536},
        {"large compressed payload cut", randomBytes(300000, 19), true, 65536},
    };
    const Bytes oldPlain = saveLike(4000, 20);
    const Bytes oldContainer = storedContainer(oldPlain);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = path("t");
        writeBytes(target, oldContainer);
        const int32_t status = inChild([&] {
            limitFileSize(c.limit);
            cRetronData codec(target.c_str());
            return codec.write(c.plain.data(), static_cast<int32_t>(c.plain.size()), c.compress);
        });
        EXPECT_EQ(status, RETRON_ERR_FILE);
        EXPECT_EQ(readBytes(target), oldContainer);
        ASSERT_TRUE(present(target + ".sav"));
        EXPECT_LE(fs::file_size(target + ".sav"), c.limit);
        const Outcome o = readObject(target);
        EXPECT_EQ(o.status, RETRON_OK);
        EXPECT_EQ(o.data, oldPlain);
        fs::remove(target + ".sav");
    }
}

// No name at all: nothing on disk is looked at, and ".sav" in the current
// folder, a file of somebody's, is never the work file.
TEST_F(WriteTest, MissingOrEmptyNameTouchesNothing) {
    const Bytes plain = saveLike(3000, 21);
    writeBytes(path(".sav"), plain);
    writeBytes(path("plain"), plain);
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(name == nullptr ? "null" : "empty");
        const int32_t status = inChild([&] {
            if (chdir(dir_.c_str()) != 0)
                return -100;
            cRetronData codec(name);
            uint8_t* block = nullptr;
            int32_t size = 0;
            const int32_t statuses[] = {codec.write(plain.data(), static_cast<int32_t>(plain.size()), true),
                                        codec.write("plain", true), codec.read(&block, &size),
                                        codec.read("out")};
            for (const int32_t s : statuses)
                if (s != RETRON_ERR_FILE)
                    return s == 0 ? -101 : s;
            uint8_t* loaded = nullptr;
            return cRetronData::readFile(name, &loaded, &size) ? -102 : RETRON_ERR_FILE;
        });
        EXPECT_EQ(status, RETRON_ERR_FILE);
        EXPECT_EQ(entriesOf(dir_), (std::vector<std::string>{".sav", "plain"}));
        EXPECT_EQ(readBytes(path(".sav")), plain);
    }
}

// Whatever sits under the work file's name, a write must not end with the
// save gone: the target holds either its old bytes or the new container,
// as a regular file, and no other file changes.
TEST_F(WriteTest, OddEntryUnderTheWorkNameNeverCostsTheSave) {
    struct Case {
        const char* name;
        std::function<void(const std::string& work)> make;
    };
    const std::string other = path("other.bin");
    const Case cases[] = {
        {"FIFO", [](const std::string& work) { ASSERT_EQ(mkfifo(work.c_str(), 0600), 0); }},
        {"link to /dev/null", [](const std::string& work) { fs::create_symlink("/dev/null", work); }},
        {"link to another file", [&](const std::string& work) { fs::create_symlink("other.bin", work); }},
    };
    const Bytes plain = saveLike(3000, 23);
    const Bytes otherBytes = randomBytes(777, 24);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = path("game.srm");
        writeBytes(target, plain);
        writeBytes(other, otherBytes);
        c.make(target + ".sav");
        const int32_t status = inChild([&] {
            cRetronData codec(target.c_str());
            return codec.write(target.c_str(), true);
        }, 10);
        EXPECT_NE(status, 1000 + SIGALRM) << "blocked";
        struct stat st;
        ASSERT_EQ(lstat(target.c_str(), &st), 0) << "the save is gone";
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "status " << status << ": the save became a "
                                         << (S_ISFIFO(st.st_mode) ? "FIFO" : S_ISLNK(st.st_mode) ? "link" : "non-file");
        if (status == RETRON_OK) {
            const Outcome o = readObject(target);
            EXPECT_EQ(o.status, RETRON_OK);
            EXPECT_TRUE(o.data == plain);
        } else if (S_ISREG(st.st_mode)) {
            EXPECT_TRUE(readBytes(target) == plain);
        }
        EXPECT_TRUE(readBytes(other) == otherBytes) << "a file nobody named was overwritten";
        std::error_code ec;
        fs::remove(target, ec);
        fs::remove(target + ".sav", ec);
    }
}

}  // namespace
}  // namespace codectest
