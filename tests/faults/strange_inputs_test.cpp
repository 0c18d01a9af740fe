// Big and strange inputs: files that are not what a save should be, in each
// place the codec takes a name, and the names people give their files.
// (Plain files of 2^31 bytes and more, FIFOs and directories as the plain
// file, and odd entries under the work name are also in the codec's suite;
// what is here adds the proof that a big file is not read, the FIFO as
// container and destination, the table of odd entries, and odd names.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"
#include "fault_trace.h"
#include "temp_dir.h"

namespace faulttest {
namespace {

constexpr int32_t kBlocked = 1000 + SIGALRM;

class StrangeInputs : public TempDirTest {
protected:
    StrangeInputs() : TempDirTest("quorvane-strange") {}

    const Bytes plain_ = concat(saveLike(20000, 3, kLongestRun), randomBytes(3000, 4));
    const Bytes older_ = saveLike(5000, 5, kLongestRun);
};

// A sparse file: size as given, a few real bytes at the start.
void makeSparse(const std::string& path, off_t size, const Bytes& head) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    close(fd);
}

// Refused from its size alone: the shim's trace shows the file opened and
// sized, and not one byte read, nor any work file made.
TEST_F(StrangeInputs, PlainFileOf2To31BytesIsRefusedUnread) {
    for (const off_t size : {off_t{1} << 31, (off_t{1} << 32) + 5}) {
        SCOPED_TRACE(size);
        const std::string name = path("huge.srm");
        makeSparse(name, size, plain_);
        const std::string trace = path("trace");
        std::remove(trace.c_str());
        const ChildEnd end = runChild({"write", name, name, "1"}, 0, "none", trace);
        EXPECT_EQ(end.exitCode, 2) << "status -2 expected (90: shim not loaded)";
        const auto calls = readTrace(trace);
        ASSERT_FALSE(calls.empty()) << "the shim saw nothing";
        EXPECT_EQ(calls.front().function, "open");
        for (const auto& c : calls) {
            EXPECT_NE(c.function, "fread") << "the file was read";
            EXPECT_NE(c.function, "read") << "the file was read";
            EXPECT_FALSE(c.function == "open" && c.arg(0) != name) << "opened " << c.arg(0);
            EXPECT_NE(c.function, "fwrite");
            EXPECT_NE(c.function, "write");
        }
        struct stat st;
        ASSERT_EQ(stat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, size);
        EXPECT_FALSE(present(name + ".sav"));
        std::remove(name.c_str());
    }
}

// The container's size is no reason to refuse it: only the header counts.
TEST_F(StrangeInputs, ContainerFileOf3GiBReadsItsPayload) {
    const std::string name = path("big.srm");
    makeSparse(name, off_t{3} << 30, containerOf(plain_, true));
    const Decoded d = decode(name);
    EXPECT_EQ(d.status, RETRON_OK);
    EXPECT_EQ(d.data, plain_);
    cRetronData codec(name.c_str());
    EXPECT_EQ(codec.read(path("out.bin").c_str()), RETRON_OK);
    EXPECT_EQ(fileBytes(path("out.bin")), plain_);
}

// The window must never freeze: a FIFO as the container, or under both the
// work name and the container's, is refused at once without a writer.
TEST_F(StrangeInputs, FifoAsContainerIsRefusedAtOnce) {
    const std::string name = path("pipe.srm");
    ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
    const std::string out = path("out.bin");
    putFile(out, older_);
    for (bool fifoWork : {false, true}) {
        SCOPED_TRACE(fifoWork ? "FIFO under the work name too" : "no work file");
        if (fifoWork) {
            ASSERT_EQ(mkfifo((name + ".sav").c_str(), 0600), 0);
        }
        EXPECT_EQ(inChild([&] { return decode(name).status; }, 10), RETRON_ERR_FILE) << "1014: blocked";
        EXPECT_EQ(inChild([&] {
                      cRetronData codec(name.c_str());
                      return codec.read(out.c_str());
                  }, 10),
                  RETRON_ERR_FILE)
            << "1014: blocked";
        EXPECT_EQ(fileBytes(out), older_);
    }
}

// Nobody reading the FIFO: bytes written into it go nowhere, and more than
// the pipe holds would block the window for good. Refused at once instead.
TEST_F(StrangeInputs, FifoDestinationWithoutReaderIsRefusedAtOnce) {
    for (const size_t size : {size_t{1000}, size_t{200000}}) {
        SCOPED_TRACE(std::to_string(size) + " plain bytes");
        const Bytes plain = randomBytes(size, 9);
        const std::string name = path("c.srm");
        putFile(name, containerOf(plain, true));
        const std::string fifo = path("pipe");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const int32_t status = inChild([&] {
            cRetronData codec(name.c_str());
            return codec.read(fifo.c_str());
        }, 3);
        if (status == kBlocked)
            ADD_FAILURE() << "the export blocked on a FIFO nobody reads";
        else
            EXPECT_EQ(status, RETRON_ERR_FILE) << "status 0 for bytes nobody will ever get";
        struct stat st;
        ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(entriesOf(dir_), (std::vector<std::string>{"c.srm", "pipe"}));
        std::remove(fifo.c_str());
    }
}

// Each place the codec takes a name, given a directory, a dangling link or
// a FIFO. What each gives:
//
//   role                         directory          dangling link           FIFO
//   plain file (write source)    -2, nothing made   -2, nothing made        -2 at once, nothing made
//   container (read, export)     -2                 -2                      -2 at once
//   target (write)               -2, kept; complete 0: the link is          0: the FIFO is replaced
//                                work file beside   replaced, never followed  by the container
//   destination (export)         -2, kept           0: the file it names    (own test above)
//                                                   gets the bytes; link
//                                                   stays (-2 when that
//                                                   file's folder is missing)
TEST_F(StrangeInputs, DirectoryDanglingLinkAndFifoInEachRole) {
    enum class Kind { directory, dangling, danglingNoFolder, fifo };
    enum class Role { plainFile, container, target, destination };
    struct Row {
        Role role;
        Kind kind;
        int32_t status;
        const char* what;
    };
    const Row rows[] = {
        {Role::plainFile, Kind::directory, RETRON_ERR_FILE, "plain file is a directory"},
        {Role::plainFile, Kind::dangling, RETRON_ERR_FILE, "plain file is a dangling link"},
        {Role::plainFile, Kind::fifo, RETRON_ERR_FILE, "plain file is a FIFO"},
        {Role::container, Kind::directory, RETRON_ERR_FILE, "container is a directory"},
        {Role::container, Kind::dangling, RETRON_ERR_FILE, "container is a dangling link"},
        {Role::container, Kind::fifo, RETRON_ERR_FILE, "container is a FIFO"},
        {Role::target, Kind::directory, RETRON_ERR_FILE, "target is a directory"},
        {Role::target, Kind::dangling, RETRON_OK, "target is a dangling link"},
        {Role::target, Kind::fifo, RETRON_OK, "target is a FIFO"},
        {Role::destination, Kind::directory, RETRON_ERR_FILE, "destination is a directory"},
        {Role::destination, Kind::dangling, RETRON_OK, "destination is a dangling link"},
        {Role::destination, Kind::danglingNoFolder, RETRON_ERR_FILE,
         "destination is a link into a missing folder"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        emptyDirectory(dir_);
        const std::string odd = path("odd");
        switch (r.kind) {
        case Kind::directory:
            fs::create_directory(odd);
            putFile(odd + "/inside", {1, 2, 3});
            break;
        case Kind::dangling:
            fs::create_symlink("missing.bin", odd);
            break;
        case Kind::danglingNoFolder:
            fs::create_symlink("missing/x.bin", odd);
            break;
        case Kind::fifo:
            ASSERT_EQ(mkfifo(odd.c_str(), 0600), 0);
            break;
        }
        const std::string good = path("good.srm");
        const std::string plainFile = path("plain.bin");
        putFile(good, containerOf(older_, true));
        putFile(plainFile, plain_);
        const auto before = entriesOf(dir_);

        const int32_t status = inChild([&] {
            switch (r.role) {
            case Role::plainFile: {
                cRetronData codec(good.c_str());
                return codec.write(odd.c_str(), true);
            }
            case Role::container: {
                const int32_t decoded = decode(odd).status;
                cRetronData codec(odd.c_str());
                const int32_t exported = codec.read(plainFile.c_str());
                return decoded == exported ? decoded : -70;
            }
            case Role::target: {
                cRetronData codec(odd.c_str());
                return codec.write(plainFile.c_str(), true);
            }
            case Role::destination: {
                cRetronData codec(good.c_str());
                return codec.read(odd.c_str());
            }
            }
            return -71;
        }, 10);
        ASSERT_EQ(status, r.status) << "1014: blocked; -70: decode and export disagree";

        // What stays on disk.
        EXPECT_EQ(fileBytes(plainFile), plain_) << "the plain file changed";
        if (r.role != Role::target) {
            EXPECT_EQ(fileBytes(good), containerOf(older_, true)) << "the container changed";
        }
        struct stat st;
        const bool oddThere = lstat(odd.c_str(), &st) == 0;
        if (r.role == Role::target && r.status == RETRON_OK) {
            EXPECT_EQ(fileBytes(odd), containerOf(plain_, true)) << "not replaced by the container";
            EXPECT_FALSE(present(path("missing.bin"))) << "the link was followed";
            EXPECT_EQ(entriesOf(dir_), before);
        } else if (r.role == Role::target) {
            ASSERT_TRUE(oddThere && S_ISDIR(st.st_mode));
            EXPECT_EQ(entriesOf(odd), std::vector<std::string>{"inside"});
            EXPECT_EQ(decode(odd + ".sav").data, plain_) << "the complete work file beside it";
            EXPECT_EQ(decode(odd).status, RETRON_ERR_FILE) << "a folder at the name is no save the work file wraps";
        } else if (r.role == Role::destination && r.status == RETRON_OK) {
            ASSERT_TRUE(oddThere && S_ISLNK(st.st_mode)) << "the link did not stay";
            EXPECT_EQ(fileBytes(path("missing.bin")), older_);
        } else {
            ASSERT_TRUE(oddThere) << "the odd entry was removed";
            if (r.kind == Kind::directory) {
                EXPECT_EQ(entriesOf(odd), std::vector<std::string>{"inside"});
            }
            EXPECT_EQ(entriesOf(dir_), before) << "something was made or removed";
        }
        for (const auto& name : entriesOf(dir_))
            EXPECT_FALSE(isTemporaryName(name)) << "temporary left: " << name;
    }
}

// Restores the working directory, for the relative names below.
class InDirectory {
public:
    explicit InDirectory(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~InDirectory() { fs::current_path(old_); }

private:
    fs::path old_;
};

// The whole road with one name: convert in place, read back, the work file
// under that name + ".sav" taken only beside the very bytes it wraps, export
// to a name of the same kind and onto the name itself.
void roundTrip(const std::string& name, const std::string& dest, const Bytes& plain, const Bytes& older) {
    ASSERT_TRUE(putFile(name, plain));
    {
        cRetronData codec(name.c_str());
        ASSERT_EQ(codec.write(name.c_str(), true), RETRON_OK);
    }
    EXPECT_EQ(fileBytes(name), containerOf(plain, true));
    EXPECT_FALSE(present(name + ".sav"));
    EXPECT_EQ(decode(name).data, plain);

    ASSERT_TRUE(putFile(name + ".sav", containerOf(older, false)));
    EXPECT_EQ(decode(name).data, plain) << "the work file of other data was taken";
    ASSERT_TRUE(putFile(name, older));
    EXPECT_EQ(decode(name).data, older) << "the work file under this name was not preferred";
    ASSERT_TRUE(putFile(name, containerOf(plain, true)));
    ASSERT_EQ(std::remove((name + ".sav").c_str()), 0);

    cRetronData codec(name.c_str());
    ASSERT_TRUE(putFile(dest, older));
    EXPECT_EQ(codec.read(dest.c_str()), RETRON_OK);
    EXPECT_EQ(fileBytes(dest), plain);
    EXPECT_EQ(codec.read(name.c_str()), RETRON_OK);
    EXPECT_EQ(fileBytes(name), plain);
}

TEST_F(StrangeInputs, NamesPeopleGiveFiles) {
    const char* names[] = {
        "with space.srm",
        " leading and trailing ",
        "-rf",
        "--help.srm",
        "-",
        "\xe3\x82\xbb\xe3\x83\xbc\xe3\x83\x96 \xe3\x83\x87\xe3\x83\xbc\xe3\x82\xbf.srm",  // katakana, UTF-8
        "Pok\xc3\xa9mon \xe2\x80\x93 Edici\xc3\xb3n.sav",   // ends in .sav: work file .sav.sav
        "latin-1 \xe9\xe8 not UTF-8 \xff.srm",
        "line\nbreak.srm",
        "tab\tand*?[glob]$(x)'\"`.srm",
        "...",
        ".hidden",
    };
    fs::create_directory(path("sub dir -x"));
    for (const char* n : names) {
        SCOPED_TRACE(std::string("name \"") + n + "\"");
        const std::string dest = std::string("-out ") + n;
        {
            SCOPED_TRACE("absolute");
            roundTrip(path("sub dir -x/") + n, path("sub dir -x/") + dest, plain_, older_);
        }
        {
            // As given, relative to the working directory, with nothing in front.
            SCOPED_TRACE("relative");
            InDirectory here(path("sub dir -x"));
            roundTrip(n, dest, plain_, older_);
        }
        for (const auto& e : entriesOf(path("sub dir -x"))) {
            EXPECT_FALSE(isTemporaryName(e)) << "temporary left: " << e;
            fs::remove(path("sub dir -x/") + e);
        }
    }
}

// Folders nested until a path is about 4,000 bytes: the road works there;
// at the limit (4,095 bytes and a terminator) each name that cannot be made
// is a -2 that changes nothing.
TEST_F(StrangeInputs, PathsOfAbout4000Bytes) {
    constexpr size_t kPathMax = 4095;  // bytes, without the terminator
    // Folders of at most 200 bytes each (a name has at most 255) down to a
    // path of exactly `length` bytes.
    auto nest = [](std::string path, size_t length, char fill) {
        while (path.size() < length) {
            const size_t left = length - path.size() - 1;
            path += "/" + std::string(std::min<size_t>(200, left == 201 ? 150 : left), fill);
            if (mkdir(path.c_str(), 0700) != 0)
                return std::string();
        }
        return path;
    };
    const std::string deep = nest(dir_, 3850, 'd');
    ASSERT_EQ(deep.size(), 3850u);
    auto named = [&](size_t total, const char* stem) {
        std::string n = deep + "/" + stem;
        n += std::string(total - n.size(), 'n');
        return n;
    };
    {
        SCOPED_TRACE("4,000 bytes");
        roundTrip(named(4000, "save "), named(4000, "dest "), plain_, older_);
    }
    {
        SCOPED_TRACE("the longest name with room for \".sav\"");
        roundTrip(named(kPathMax - 4, "save "), named(kPathMax, "dest "), plain_, older_);
    }
    emptyDirectory(deep);
    {
        SCOPED_TRACE("a name with no room for \".sav\"");
        const std::string name = named(kPathMax - 3, "save ");
        ASSERT_TRUE(putFile(name, plain_));
        cRetronData codec(name.c_str());
        EXPECT_EQ(codec.write(name.c_str(), true), RETRON_ERR_FILE);
        EXPECT_EQ(fileBytes(name), plain_);
        EXPECT_EQ(entriesOf(deep).size(), 1u);
        // A container under such a name still reads: there can be no work file.
        ASSERT_TRUE(putFile(name, containerOf(plain_, true)));
        EXPECT_EQ(decode(name).data, plain_);
        std::remove(name.c_str());
    }
    {
        // The temporary, ".quorvane-" and 14 more bytes, must fit beside the destination.
        SCOPED_TRACE("a destination whose folder has no room for the temporary");
        const std::string folder = nest(deep, kPathMax - 20, 'f');
        ASSERT_EQ(folder.size(), kPathMax - 20);
        const std::string dest = folder + "/out";
        ASSERT_TRUE(putFile(dest, older_));
        const std::string name = deep + "/c.srm";
        ASSERT_TRUE(putFile(name, containerOf(plain_, true)));
        cRetronData codec(name.c_str());
        EXPECT_EQ(codec.read(dest.c_str()), RETRON_ERR_FILE);
        EXPECT_EQ(fileBytes(dest), older_);
        EXPECT_EQ(entriesOf(folder), std::vector<std::string>{"out"});
    }
}

}  // namespace
}  // namespace faulttest
