// quorvane-cli walking folders, its own and folders others may write to.

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "cli_test_support.h"

namespace {

using namespace clitest;

// ---- walking folders -----------------------------------------------------------

using CliWalk = Cli;

// The file each line of `info` text is about, in order.
std::vector<std::string> filesOf(const std::string& out) {
    std::vector<std::string> files;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        files.push_back(line.substr(0, line.find(": ")));
    return files;
}

// Where two lists of names part, or "" when they do not: deep paths make
// whole lists too long to read.
std::string firstDifference(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    for (size_t k = 0; k < std::max(got.size(), want.size()); ++k) {
        const std::string g = k < got.size() ? got[k] : "(nothing)";
        const std::string w = k < want.size() ? want[k] : "(nothing)";
        if (g != w)
            return "at " + std::to_string(k) + " of " + std::to_string(want.size()) + ": " + g +
                   " instead of " + w;
    }
    return "";
}

TEST_F(CliWalk, EveryKindOfEntryIsPlacedByItsKindInNameOrder) {
    const Bytes box = container("walked");
    put("t/a.srm", box);
    fs::create_directories(at("t/sub"));
    ASSERT_EQ(link(at("t/a.srm").c_str(), at("t/sub/hard.srm").c_str()), 0);
    ASSERT_EQ(mkfifo(at("t/fifo").c_str(), 0644), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = at("t/sock");
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sockPath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    close(sock);

    // In the order of the bytes of the names, unsigned: '.' < 'B' < 'a' < '\xc3'.
    // An empty `note` is an input; otherwise what the walk says of the entry.
    struct Row {
        std::string path;
        enum { file, folder, link } make;
        std::string target;  // of a link
        std::string note;
    };
    const std::vector<Row> rows = {
        {"t/.quorvane-abcdefghij.tmp", Row::file, "", "temporary of a conversion that was stopped, left out"},
        {"t/B.srm", Row::file, "", ""},
        {"t/a.srm", Row::file, "", ""},
        {"t/broken", Row::link, "nowhere", "symbolic link, not followed"},
        {"t/dir.srm", Row::folder, "", ""},
        {"t/dir.srm.sav", Row::file, "", ""},  // beside a folder: a save like any other
        {"t/dirlink", Row::link, "sub", "symbolic link, not followed"},
        {"t/empty", Row::folder, "", ""},
        {"t/fifo", Row::file, "", "not a regular file, left out"},
        {"t/link.srm", Row::link, "a.srm", "symbolic link, not followed"},
        {"t/lone.srm.sav", Row::file, "", ""},
        {"t/sock", Row::file, "", "not a regular file, left out"},
        {"t/sub/hard.srm", Row::file, "", "same file as t/a.srm; done once"},
        {"t/sub/in.srm", Row::file, "", ""},
        {"t/w.srm", Row::file, "", ""},
        {"t/w.srm.sav", Row::file, "", "work file of t/w.srm, left out"},
        {"t/\xc3\xa9t\xc3\xa9.srm", Row::file, "", ""},
    };
    std::string err;
    std::vector<std::string> inputs;
    for (const Row& row : rows) {
        if (row.make == Row::folder)
            fs::create_directories(at(row.path));
        else if (row.make == Row::link)
            ASSERT_EQ(symlink(row.target.c_str(), at(row.path).c_str()), 0) << row.path;
        else if (!exists(row.path))
            put(row.path, box);
        if (row.note.empty() && row.make == Row::file)
            inputs.push_back(row.path);
        else if (!row.note.empty())
            err += "quorvane-cli: " + row.path + ": " + row.note + "\n";
    }

    const Result r = run({"-v", "info", "-r", "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(filesOf(r.out), inputs);
    // the links lead to files and a folder that are walked once, by their own names
    const Result quiet = run({"info", "-r", "t"});
    EXPECT_EQ(quiet.err, "quorvane-cli: t/sub/hard.srm: same file as t/a.srm; done once\n");
}

TEST_F(CliWalk, ADeepTreeNeedsFewDescriptors) {
    // At each level a folder to go down, a folder beside it, and a file after
    // both: walking on after the way back up needs each level again.
    const int depth = 80;
    const Bytes box = container("deep");
    std::vector<std::string> inputs;
    std::function<void(const std::string&, int)> expect = [&](const std::string& dir, int level) {
        if (level == depth)
            return;
        expect(dir + "/d", level + 1);
        inputs.push_back(dir + "/e/x.srm");
        inputs.push_back(dir + "/f.srm");
    };
    std::string dir = "t";
    for (int level = 0; level < depth; ++level, dir += "/d") {
        put(dir + "/e/x.srm", box);
        put(dir + "/f.srm", box);
    }
    expect("t", 0);

    // Far fewer descriptors than levels; enough for the program itself.
    const rlim_t limit = 24;
    const Result r = run({"info", "-j", "1", "-r", "t"}, {}, RLIM_INFINITY, {}, [&] {
        const rlimit fds{limit, limit};
        if (setrlimit(RLIMIT_NOFILE, &fds) != 0)
            _exit(124);
    });
    ASSERT_NE(r.status, 124) << "could not limit the descriptors";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.substr(0, 2000), "");
    EXPECT_EQ(firstDifference(filesOf(r.out), inputs), "");
}

// NAME.sav is a work file only beside a save NAME that a conversion would
// build it for; beside a folder, a link or a FIFO it is a save like any other.
TEST_F(CliWalk, NameDotSavBesideAnythingButASaveIsASave) {
    const Bytes plain = saveLike(9000, 21);
    for (const char* name : {"t/game.sav", "t/link.sav", "t/pipe.sav", "t/game/a.srm"})
        put(name, plain);
    put("t/real.srm", plain);
    put("t/real.srm.sav", "");  // what an interrupted conversion of real.srm leaves
    ASSERT_EQ(symlink("elsewhere", at("t/link").c_str()), 0);
    ASSERT_EQ(mkfifo(at("t/pipe").c_str(), 0644), 0);
    for (const char* command : {"write", "info"}) {
        SCOPED_TRACE(command);
        const Result r = run({"-v", command, "-r", "t"});
        if (std::string(command) == "info") {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(lines(r.out), 5u) << r.out;
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        for (const char* name : {"t/game.sav", "t/link.sav", "t/pipe.sav", "t/game/a.srm", "t/real.srm"})
            EXPECT_TRUE(get(name) == container(plain)) << name << " was not converted\n" << r.err;
        EXPECT_FALSE(exists("t/real.srm.sav"));
    }
}

// Deeper than the longest path the system opens, a save is not passed over
// without a word: it fails, with a line, and the rest is done.
TEST_F(CliWalk, APathTooLongToOpenIsAFailureNotASilence) {
    const Bytes plain = saveLike(4000, 8);
    put("t/near.srm", plain);
    // 40 levels of 120 bytes: past 4,096 bytes, made one level at a time.
    const std::string level(120, 'd');
    int fd = open(at("t").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::string rel = "t";
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(mkdirat(fd, level.c_str(), 0755), 0) << std::strerror(errno);
        const int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        rel += "/" + level;
    }
    const int save = openat(fd, "deep.srm", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(save, 0);
    ASSERT_EQ(write(save, plain.data(), plain.size()), static_cast<ssize_t>(plain.size()));
    close(save);
    close(fd);

    const Result r = run({"write", "-r", "t"});
    EXPECT_EQ(r.status, 1);
    // The first name down there that is too long: the folder that holds it, or above.
    const std::string says = std::string(": ") + retronStatusMessage(RETRON_ERR_FILE) + " (" +
                             std::strerror(ENAMETOOLONG) + ")\n";
    EXPECT_EQ(lines(r.err), 1u);
    EXPECT_EQ(r.err.rfind("quorvane-cli: " + rel.substr(0, 200), 0), 0u) << r.err.substr(0, 300);
    EXPECT_TRUE(r.err.size() > says.size() && r.err.compare(r.err.size() - says.size(), says.size(), says) == 0)
        << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
    EXPECT_TRUE(get("t/near.srm") == container(plain));
    // The clean-up cannot go that deep by path either: level by level.
    std::vector<int> levels{open(at("t").c_str(), O_RDONLY | O_DIRECTORY)};
    for (int i = 0; i < 40 && levels.back() >= 0; ++i)
        levels.push_back(openat(levels.back(), level.c_str(), O_RDONLY | O_DIRECTORY));
    for (const char* name : {"deep.srm", "deep.srm.sav"})
        unlinkat(levels.back(), name, 0);
    for (size_t i = levels.size() - 1; i > 0; --i) {
        close(levels[i]);
        unlinkat(levels[i - 1], level.c_str(), AT_REMOVEDIR);
    }
    close(levels[0]);
}

TEST_F(CliWalk, AFolderThatCannotBeOpenedFailsAndTheWalkGoesOn) {
    // Root opens any folder: the program then runs as a uid of its own.
    const bool asRoot = geteuid() == 0;
    const uid_t uid = asRoot ? idleUid() : getuid();
    if (asRoot && uid == 0)
        GTEST_SKIP() << "no uid to run the program as";
    const Bytes box = container("around");
    for (const char* name : {"t/a.srm", "t/locked/in.srm", "t/open/b.srm", "t/z.srm"})
        put(name, box);
    ASSERT_EQ(symlink("t/locked", at("lockedlink").c_str()), 0);
    if (asRoot) {
        ASSERT_EQ(lchown(root.c_str(), uid, uid), 0) << std::strerror(errno);
        for (const auto& e : fs::recursive_directory_iterator(root))
            ASSERT_EQ(lchown(e.path().c_str(), uid, uid), 0) << std::strerror(errno);
    }
    ASSERT_EQ(chmod(at("t/locked").c_str(), 0), 0);

    const Result r = run({"info", "-r", "t", "lockedlink"}, {}, RLIM_INFINITY, {}, [&] {
        if (asRoot && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
            _exit(124);
        if (access(cli.c_str(), X_OK) != 0)
            _exit(124);
    });
    chmod(at("t/locked").c_str(), 0755);  // for the clean-up
    if (r.status == 124)
        GTEST_SKIP() << "cannot run the program as uid " << uid;
    EXPECT_EQ(r.status, 1);
    // the folder is still known by what it is: a second name of it is a repeat
    EXPECT_EQ(r.err, "quorvane-cli: t/locked: " + std::string(retronStatusMessage(RETRON_ERR_FILE)) +
                         " (" + std::strerror(EACCES) + ")\n"
                         "quorvane-cli: lockedlink: same folder as t/locked; done once\n");
    EXPECT_EQ(filesOf(r.out), (std::vector<std::string>{"t/a.srm", "t/open/b.srm", "t/z.srm"}));
}

// ---- shared folders --------------------------------------------------------------

using CliShared = Cli;

// Root converts in a folder anyone may write to, with the sticky bit, as
// /tmp is, where another user has planted links and work files.
TEST_F(CliShared, WhatAnotherUserPlantsIsNeitherFollowedNorAdopted) {
    if (geteuid() != 0)
        GTEST_SKIP() << "planting another user's files needs root";
    const uid_t other = idleUid();
    if (other == 0)
        GTEST_SKIP() << "no idle uid to plant files as";
    const Bytes victim = "root's own settings\n";
    const Bytes plain = saveLike(30000, 77);
    struct Case {
        const char* what;
        std::function<void(const std::string& shared)> plant;  // as root, in the shared folder
        std::vector<std::string> args;
        const char* name;       // the file the sentence is of
        std::string sentence;   // after "quorvane-cli: NAME: "; empty when the command works
        bool victimStays;
    };
    auto plantAs = [](const std::string& path, uid_t uid) { return lchown(path.c_str(), uid, uid) == 0; };
    const std::string inTheWay =
        " is in the way (a file that is not an unfinished conversion of this save); move or rename it";
    const std::string denied = std::strerror(EACCES);
    std::vector<Case> cases = {
        {"write through another user's link",
         [&](const std::string& s) {
             ASSERT_EQ(symlink(at("side/victim.conf").c_str(), (s + "/Zelda.srm").c_str()), 0);
             ASSERT_TRUE(plantAs(s + "/Zelda.srm", other));
         },
         {"write", "shared/Zelda.srm"}, "shared/Zelda.srm", "cannot be read (" + denied + ")", true},
        {"read onto another user's link",
         [&](const std::string& s) {
             ASSERT_EQ(symlink(at("side/victim.conf").c_str(), (s + "/Zelda.srm").c_str()), 0);
             ASSERT_TRUE(plantAs(s + "/Zelda.srm", other));
         },
         {"read", "-f", "box.rtn", "shared/Zelda.srm"}, "box.rtn",
         "cannot write shared/Zelda.srm (" + denied + "); shared/Zelda.srm is unchanged", true},
        {"a link of the caller's own is followed",
         [&](const std::string& s) { ASSERT_EQ(symlink(at("side/victim.conf").c_str(), (s + "/Zelda.srm").c_str()), 0); },
         {"read", "-f", "box.rtn", "shared/Zelda.srm"}, "box.rtn", "", false},
        {"another user's empty work file, held open by them",
         [&](const std::string& s) {
             put("shared/Mario.srm", plain);
             put("shared/Mario.srm.sav", "");
             ASSERT_EQ(chmod((s + "/Mario.srm.sav").c_str(), 0644), 0);
             ASSERT_TRUE(plantAs(s + "/Mario.srm.sav", other));
         },
         {"write", "shared/Mario.srm"}, "shared/Mario.srm", "shared/Mario.srm.sav" + inTheWay, true},
        {"an empty work file of the caller's that others may write to",
         [&](const std::string& s) {
             put("shared/Mario.srm", plain);
             put("shared/Mario.srm.sav", "");
             ASSERT_EQ(chmod((s + "/Mario.srm.sav").c_str(), 0666), 0);
         },
         {"write", "shared/Mario.srm"}, "shared/Mario.srm", "shared/Mario.srm.sav" + inTheWay, true},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        SCOPED_TRACE(c.what);
        put("side/victim.conf", victim);
        ASSERT_EQ(chmod(at("side").c_str(), 0700), 0);
        put("box.rtn", container(plain));
        fs::create_directory(at("shared"));
        ASSERT_EQ(chmod(at("shared").c_str(), 01777), 0);
        c.plant(at("shared"));
        // The planter keeps what they planted open, to write into it later.
        const int held = open(at("shared/Mario.srm.sav").c_str(), O_RDWR | O_CLOEXEC);
        const Result r = run(c.args);
        if (c.sentence.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, std::string("quorvane-cli: ") + c.name + ": " + c.sentence + "\n");
        }
        EXPECT_TRUE(get("side/victim.conf") == (c.victimStays ? victim : plain))
            << "the file a link points at: " << (c.victimStays ? "replaced" : "not read into");
        if (exists("shared/Mario.srm")) {
            EXPECT_TRUE(get("shared/Mario.srm") == plain) << "the save changed";
            EXPECT_TRUE(get("shared/Mario.srm.sav").empty()) << "another user's file was written to";
        }
        if (held >= 0)
            close(held);
    }
}

}  // namespace
