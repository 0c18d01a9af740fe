// Reading: which of the two files is decoded, and the export of the plain
// bytes, which either replaces the destination whole or leaves it alone.
#include "codec_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace codectest {
namespace {

class ReadTest : public TempDirTest {
protected:
    void TearDown() override {
        EXPECT_EQ(strayTemporaries(dir_), std::vector<std::string>{}) << "a temporary was left behind";
        TempDirTest::TearDown();
    }
};

struct Damage {
    const char* name;
    std::function<Bytes(const Bytes& plain)> make;
};

// Work files that must not be taken, each for a different status.
std::vector<Damage> damagedWorkFiles() {
    return {
        {"empty (a write that had only begun)", [](const Bytes&) { return Bytes{}; }},
        {"cut inside the header",
         [](const Bytes& p) {
             Bytes c = storedContainer(p);
             c.resize(10);
             return c;
         }},
        {"cut inside the payload",
         [](const Bytes& p) {
             Bytes c = compressedContainer(p, zCompress(p));
             c.resize(c.size() / 2);
             return c;
         }},
        {"wrong magic", [](const Bytes& p) { Bytes c = storedContainer(p); c[0] = 'X'; return c; }},
        {"version 2", [](const Bytes& p) { Bytes c = storedContainer(p); c[4] = 2; return c; }},
        {"crc mismatch", [](const Bytes& p) { Bytes c = storedContainer(p); c[30] ^= 1; return c; }},
        {"unpackedSize 2^31", [](const Bytes& p) { Bytes c = storedContainer(p); c[11] = 0x80; return c; }},
    };
}

// The work file is taken where a conversion in place stopped before its
// rename left it: beside the very plain bytes it wraps. Beside a container
// of other data it is somebody else's file, and the container is read.
TEST_F(ReadTest, ValidWorkFileIsPreferredOnlyForItsOwnSave) {
    const Bytes newer = saveLike(5000, 1);
    const Bytes older = saveLike(5000, 2);
    const std::string name = path("game.srm");
    writeBytes(name + ".sav", compressedContainer(newer, zCompress(newer)));
    writeBytes(name, newer);
    const Outcome o = readObject(name);
    EXPECT_EQ(o.status, RETRON_OK);
    EXPECT_EQ(o.data, newer);

    writeBytes(name, storedContainer(older));
    const Outcome other = readObject(name);
    EXPECT_EQ(other.status, RETRON_OK);
    EXPECT_EQ(other.data, older);
}

TEST_F(ReadTest, DamagedWorkFileFallsBackToTheContainer) {
    const Bytes work = saveLike(3000, 3);
    const Bytes good = saveLike(2000, 4);
    const std::string name = path("game.srm");
    writeBytes(name, compressedContainer(good, zCompress(good)));
    for (const auto& d : damagedWorkFiles()) {
        SCOPED_TRACE(d.name);
        writeBytes(name + ".sav", d.make(work));
        const Outcome o = readObject(name);
        EXPECT_EQ(o.status, RETRON_OK);
        EXPECT_EQ(o.data, good);
    }
}

// Entries under the work name that are not files are passed over without
// being opened (a FIFO would block an open for reading).
TEST_F(ReadTest, WorkNameThatIsNoFileIsPassedOver) {
    const Bytes good = saveLike(2000, 5);
    const std::string name = path("game.srm");
    writeBytes(name, storedContainer(good));
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    const Case cases[] = {
        {"directory", [](const std::string& w) { fs::create_directory(w); }},
        {"directory holding a container",
         [&](const std::string& w) {
             fs::create_directory(w);
             writeBytes(w + "/x", storedContainer(saveLike(10, 6)));
         }},
        {"FIFO", [](const std::string& w) { ASSERT_EQ(mkfifo(w.c_str(), 0600), 0); }},
        {"dangling link", [](const std::string& w) { fs::create_symlink("nowhere", w); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(name + ".sav");
        uint8_t* block = nullptr;
        int32_t size = 0;
        const int32_t status = inChild([&] {
            cRetronData codec(name.c_str());
            const int32_t s = codec.read(&block, &size);
            const bool same = s == RETRON_OK && Bytes(block, block + size) == good;
            std::free(block);
            return same ? s : -50;
        }, 10);
        EXPECT_EQ(status, RETRON_OK) << "(1000 + 14 means it blocked)";
        fs::remove_all(name + ".sav");
    }
}

TEST_F(ReadTest, WorkFileWithoutContainer) {
    const Bytes plain = saveLike(3000, 7);
    const std::string name = path("game.srm");
    writeBytes(name + ".sav", storedContainer(plain));
    {
        const Outcome o = readObject(name);
        EXPECT_EQ(o.status, RETRON_OK);
        EXPECT_EQ(o.data, plain);
    }
    for (const auto& d : damagedWorkFiles()) {
        SCOPED_TRACE(d.name);
        writeBytes(name + ".sav", d.make(plain));
        cRetronData codec(name.c_str());
        uint8_t* block = nullptr;
        int32_t size = 0;
        EXPECT_EQ(codec.read(&block, &size), RETRON_ERR_FILE);
        EXPECT_EQ(block, nullptr) << "the failed work file's block is not handed on";
        std::free(block);
    }
    std::remove((name + ".sav").c_str());
    const Outcome o = readObject(name);
    EXPECT_EQ(o.status, RETRON_ERR_FILE);
    EXPECT_FALSE(o.blockStored);
}

// When both fail, the container's status is the one reported, and only its
// block (if it got one) reaches the caller.
TEST_F(ReadTest, BothDamagedReportsTheContainer) {
    const Bytes plain = saveLike(1000, 8);
    Bytes wrongMagic = storedContainer(plain);
    wrongMagic[1] = 0;
    Bytes version2 = storedContainer(plain);
    version2[4] = 2;
    Bytes badCrc = storedContainer(plain);
    badCrc[20] ^= 1;
    Bytes farOffset = storedContainer(plain);
    farOffset[19] = 0x40;
    struct Case {
        const char* name;
        Bytes work, container;
        int32_t status;
        bool block;
    };
    const Case cases[] = {
        {"work version 2, container wrong magic", version2, wrongMagic, RETRON_ERR_INVALID, false},
        {"work wrong magic, container version 2", wrongMagic, version2, RETRON_ERR_VERSION, false},
        {"work version 2, container crc mismatch", version2, badCrc, RETRON_ERR_INVALID, true},
        {"work crc mismatch, container offset beyond the end", badCrc, farOffset, RETRON_ERR_FILE, false},
        {"work crc mismatch, container empty", badCrc, {}, RETRON_ERR_FILE, false},
    };
    const std::string name = path("game.srm");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(name + ".sav", c.work);
        writeBytes(name, c.container);
        const Outcome o = readObject(name);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.blockStored, c.block);
    }
}

// ---- export -------------------------------------------------------------------

class ExportTest : public ReadTest {
protected:
    void SetUp() override {
        ReadTest::SetUp();
        plain_ = saveLike(20000, 30);
        container_ = path("game.rtn");
        writeBytes(container_, compressedContainer(plain_, zCompress(plain_)));
    }
    int32_t exportTo(const std::string& dest) {
        cRetronData codec(container_.c_str());
        return codec.read(dest.c_str());
    }

    Bytes plain_;
    std::string container_;
};

TEST_F(ExportTest, NewAndExistingDestinations) {
    const std::string dest = path("game.srm");
    ASSERT_EQ(exportTo(dest), RETRON_OK);
    EXPECT_EQ(readBytes(dest), plain_);
    // A longer old file must not leave its tail behind.
    writeBytes(dest, randomBytes(100000, 31));
    ASSERT_EQ(exportTo(dest), RETRON_OK);
    EXPECT_EQ(readBytes(dest), plain_);
    EXPECT_EQ(entriesOf(dir_), (std::vector<std::string>{"game.rtn", "game.srm"}));
}

TEST_F(ExportTest, EmptyPlainDataGivesAnEmptyFile) {
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "stored");
        const Bytes empty;
        writeBytes(container_, compress ? compressedContainer(empty, zCompress(empty)) : storedContainer(empty));
        const std::string dest = path("empty.srm");
        writeBytes(dest, randomBytes(10, 32));
        ASSERT_EQ(exportTo(dest), RETRON_OK);
        EXPECT_EQ(fs::file_size(dest), 0u);
        std::remove(dest.c_str());
        ASSERT_EQ(exportTo(dest), RETRON_OK);
        ASSERT_TRUE(present(dest));
        EXPECT_EQ(fs::file_size(dest), 0u);
        std::remove(dest.c_str());
    }
}

TEST_F(ExportTest, OwnNameReplacesTheContainer) {
    ASSERT_EQ(exportTo(container_), RETRON_OK);
    EXPECT_EQ(readBytes(container_), plain_);
    EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"game.rtn"});
}

TEST_F(ExportTest, FailedDecodeLeavesTheDestinationAlone) {
    Bytes bad = readBytes(container_);
    bad[bad.size() - 1] ^= 0x10;
    writeBytes(container_, bad);
    const std::string dest = path("game.srm");
    const Bytes old = randomBytes(500, 33);
    writeBytes(dest, old);
    EXPECT_EQ(exportTo(dest), RETRON_ERR_INVALID);
    EXPECT_EQ(readBytes(dest), old);
    EXPECT_EQ(exportTo(path("new.srm")), RETRON_ERR_INVALID);
    EXPECT_FALSE(present(path("new.srm")));
}

// A write that fails midway leaves the old destination byte for byte.
TEST_F(ExportTest, FailedWriteKeepsTheOldDestination) {
    const std::string dest = path("game.srm");
    const Bytes old = randomBytes(1000, 34);
    writeBytes(dest, old);
    for (rlim_t limit : {rlim_t{0}, rlim_t{100}, rlim_t{8192}, rlim_t{19999}}) {
        SCOPED_TRACE(limit);
        const int32_t status = inChild([&] {
            limitFileSize(limit);
            return exportTo(dest);
        });
        EXPECT_EQ(status, RETRON_ERR_FILE);
        EXPECT_EQ(readBytes(dest), old);
        EXPECT_EQ(strayTemporaries(dir_), std::vector<std::string>{});
    }
}

TEST_F(ExportTest, ReadOnlyDestinationIsNotReplaced) {
    // Writing into it would fail; a rename must not get round its protection.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user who may write the folder";
    const std::string dest = path("game.srm");
    const Bytes old = randomBytes(1000, 36);
    writeBytes(dest, old);
    ASSERT_EQ(chmod(dest.c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    ASSERT_EQ(chmod(container_.c_str(), 0644), 0);
    const int32_t status = inChild([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return int32_t{-100};
        return exportTo(dest);
    });
    EXPECT_EQ(status, RETRON_ERR_FILE);
    EXPECT_EQ(readBytes(dest), old);
    EXPECT_EQ(strayTemporaries(dir_), std::vector<std::string>{});
}

TEST_F(ExportTest, DestinationThatCannotBeMade) {
    fs::create_directory(path("adir"));
    writeBytes(path("adir/inside"), {7});
    fs::create_symlink("loop2", path("loop1"));
    fs::create_symlink("loop1", path("loop2"));
    fs::create_symlink("missing/x", path("deadend"));
    for (const char* name : {"missing/game.srm", "adir", "adir/", "loop1", "deadend"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(exportTo(path(name)), RETRON_ERR_FILE);
        EXPECT_EQ(entriesOf(path("adir")), std::vector<std::string>{"inside"});
        EXPECT_FALSE(present(path("missing")));
    }
}

TEST_F(ExportTest, LinkedDestinationReplacesWhatItPointsTo) {
    fs::create_directory(path("saves"));
    fs::create_directory(path("links"));
    struct Case {
        const char* name;
        const char* link;      // the name given to the export
        const char* linkText;  // what it points to
        const char* real;      // the file that must end up with the bytes
        bool realExists;
    };
    const Case cases[] = {
        {"relative link", "links/a.srm", "../saves/a.srm", "saves/a.srm", true},
        {"absolute link", "links/b.srm", nullptr, "saves/b.srm", true},
        {"dangling link", "links/c.srm", "../saves/c.srm", "saves/c.srm", false},
        {"link to a link", "links/d.srm", "e.srm", "saves/e.srm", true},
    };
    fs::create_symlink("../saves/e.srm", path("links/e.srm"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string real = path(c.real);
        const std::string text = c.linkText ? std::string(c.linkText) : real;
        fs::create_symlink(text, path(c.link));
        if (c.realExists)
            writeBytes(real, randomBytes(30000, 35));
        ASSERT_EQ(exportTo(path(c.link)), RETRON_OK);
        EXPECT_TRUE(fs::is_symlink(path(c.link)));
        EXPECT_EQ(fs::read_symlink(path(c.link)).string(), text);
        EXPECT_EQ(readBytes(real), plain_);
        EXPECT_EQ(strayTemporaries(path("saves")), std::vector<std::string>{});
        EXPECT_EQ(strayTemporaries(path("links")), std::vector<std::string>{});
    }
}

TEST_F(ExportTest, DeviceDestinationIsWrittenDirectly) {
    EXPECT_EQ(exportTo("/dev/null"), RETRON_OK);
    fs::create_symlink("/dev/null", path("null-link"));
    EXPECT_EQ(exportTo(path("null-link")), RETRON_OK);
    EXPECT_TRUE(fs::is_symlink(path("null-link")));
}

TEST_F(ExportTest, FifoDestinationWithAReaderGetsTheBytes) {
    const std::string fifo = path("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A reader already there: the bytes wait in the pipe until it reads them.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int32_t status = inChild([&] { return exportTo(fifo); }, 10);
    EXPECT_EQ(status, RETRON_OK);
    Bytes got(plain_.size() + 1);
    size_t have = 0;
    ssize_t n;
    while ((n = ::read(reader, got.data() + have, got.size() - have)) > 0)
        have += static_cast<size_t>(n);
    close(reader);
    got.resize(have);
    EXPECT_EQ(got, plain_);
}

TEST_F(ExportTest, NewFileModeFollowsTheUmask) {
    struct Case {
        mode_t umask;
        mode_t mode;
    };
    const Case cases[] = {{027, 0640}, {077, 0600}, {022, 0644}, {0, 0666}};
    const std::string dest = path("game.srm");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.umask);
        const mode_t saved = umask(c.umask);
        const int32_t status = exportTo(dest);
        // An existing file is replaced by a new one, which gets a new file's mode.
        writeBytes(path("old.srm"), {1});
        chmod(path("old.srm").c_str(), 0604);
        const int32_t status2 = exportTo(path("old.srm"));
        umask(saved);
        ASSERT_EQ(status, RETRON_OK);
        ASSERT_EQ(status2, RETRON_OK);
        EXPECT_EQ(fs::status(dest).permissions(), static_cast<fs::perms>(c.mode));
        EXPECT_EQ(fs::status(path("old.srm")).permissions(), static_cast<fs::perms>(c.mode));
        std::remove(dest.c_str());
        std::remove(path("old.srm").c_str());
    }
}

TEST_F(ExportTest, WorkFileIsWhatGetsExported) {
    const Bytes newer = saveLike(100, 36);
    writeBytes(container_, newer);
    writeBytes(container_ + ".sav", storedContainer(newer));
    const std::string dest = path("out");
    ASSERT_EQ(exportTo(dest), RETRON_OK);
    EXPECT_EQ(readBytes(dest), newer);
    EXPECT_TRUE(present(container_ + ".sav")) << "decoding never changes the work file";
}

}  // namespace
}  // namespace codectest
