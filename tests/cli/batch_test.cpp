// quorvane-cli on many files at once: both ways, many threads, few descriptors, interrupts.

#include <dirent.h>
#include <linux/magic.h>
#include <grp.h>
#include <pty.h>
#include <sys/statfs.h>

#include <map>

#include "cli_test_support.h"

namespace {

using namespace clitest;

using CliBatch = Cli;

TEST_F(CliBatch, AFolderBothWaysAndBackIsByteIdentical) {
    std::map<std::string, Bytes> originals;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "card/sys" + std::to_string(i % 4) + "/game" + std::to_string(i) + ".srm";
        originals[name] = saveLike(8 * 1024 + static_cast<size_t>(i) * 997, static_cast<unsigned>(i));
        put(name, originals[name]);
    }
    Result r = run({"write", "-r", "card"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& [name, bytes] : originals)
        ASSERT_EQ(get(name), container(bytes)) << name;

    r = run({"read", "-r", "-o", "flat", "card"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& [name, bytes] : originals)
        EXPECT_EQ(get("flat/" + fs::path(name).filename().string()), bytes) << name;

    // reading each container onto itself unwraps the card in place, once asked to
    r = run({"read", "-r", "-o", "card/sys0", "card/sys0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(" exists; --force replaces it\n"), std::string::npos) << r.err;
    for (int s = 0; s < 4; ++s) {
        const std::string dir = "card/sys" + std::to_string(s);
        r = run({"read", "-f", "-r", "-o", dir, dir});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    for (const auto& [name, bytes] : originals)
        EXPECT_EQ(get(name), bytes) << name;
    EXPECT_EQ(treeOf(at("card")).size(), originals.size() + 4);
}

TEST_F(CliBatch, ManyThreadsGiveWhatOneThreadGives) {
    // a few hundred files, some of which fail, in two identical libraries
    for (const char* lib : {"one", "many"}) {
        for (int i = 0; i < 300; ++i) {
            const std::string name = std::string(lib) + "/lib/d" + std::to_string(i % 7) + "/f" +
                                     std::to_string(i) + ".srm";
            if (i % 50 == 7)
                put(name, "");
            else if (i % 50 == 19)
                put(name, container("already"));
            else
                put(name, saveLike(1000 + static_cast<size_t>(i) * 211, static_cast<unsigned>(i)));
        }
    }
    auto inLib = [&](const char* lib, std::vector<std::string> args) {
        for (std::string& a : args)
            if (a.rfind("LIB", 0) == 0)
                a = std::string(lib) + a.substr(3);
        return run(args);
    };
    const Result w1 = inLib("one", {"write", "-j", "1", "-r", "LIB/lib"});
    const Result w8 = inLib("many", {"write", "-j", "8", "-r", "LIB/lib"});
    EXPECT_EQ(w1.status, 1);
    EXPECT_EQ(w8.status, 1);
    EXPECT_EQ(lines(w1.err), 12u) << w1.err;
    auto strip = [](std::string s, const std::string& lib) {
        for (size_t p; (p = s.find(lib + "/")) != std::string::npos;)
            s.erase(p, lib.size() + 1);
        return s;
    };
    EXPECT_EQ(strip(w1.err, "one"), strip(w8.err, "many")) << "messages come in input order";

    const Result r1 = inLib("one", {"read", "-j", "1", "-r", "--ext", ".sav", "-o", "LIB/out", "LIB/lib"});
    const Result r8 = inLib("many", {"read", "-j", "8", "-r", "--ext", ".sav", "-o", "LIB/out", "LIB/lib"});
    EXPECT_EQ(r1.status, 1);
    EXPECT_EQ(strip(r1.err, "one"), strip(r8.err, "many"));

    const auto names = treeOf(at("one"));
    ASSERT_EQ(names, treeOf(at("many")));
    ASSERT_GT(names.size(), 550u);
    for (const std::string& n : names)
        if (fs::is_regular_file(at("one/" + n))) {
            ASSERT_EQ(get("one/" + n), get("many/" + n)) << n;
        }
}

// A batch keeps each file of a group open until the group's last sync: with
// few descriptors the groups shrink, and so do the threads, more of them
// asked for than there are descriptors for; every file is still done.
TEST_F(CliBatch, GroupsFitTheDescriptorsThereAre) {
    for (int i = 0; i < 400; ++i)
        put("lib/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".srm",
            saveLike(500 + static_cast<size_t>(i) * 13, static_cast<unsigned>(i)));
    for (const rlim_t limit : {rlim_t{40}, rlim_t{80}, rlim_t{200}}) {
        SCOPED_TRACE(std::to_string(limit) + " descriptors");
        auto limited = [&](const std::vector<std::string>& args) {
            return run(args, {}, RLIM_INFINITY, {}, [&] {
                const rlimit fds{limit, limit};
                if (setrlimit(RLIMIT_NOFILE, &fds) != 0)
                    _exit(124);
            });
        };
        const Result w = limited({"write", "-j", "15", "-r", "--force", "lib"});
        ASSERT_NE(w.status, 124) << "could not limit the descriptors";
        EXPECT_EQ(w.status, 0) << w.err.substr(0, 2000);
        fs::remove_all(at("out"));
        const Result r = limited({"read", "-j", "15", "-r", "-o", "out", "lib"});
        EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
        EXPECT_EQ(treeOf(at("out")).size(), 400u);
    }
}

TEST_F(CliBatch, ThreadsThatCannotStartLeaveTheWorkToTheOthers) {
    // Root is exempt from ulimit -u: it runs the program as an idle uid, where
    // the limit holds exactly. Anyone else has at least this process under
    // their uid, so a limit of 1 leaves no thread to start.
    const bool asRoot = geteuid() == 0;
    const uid_t uid = asRoot ? idleUid() : getuid();
    if (asRoot && uid == 0)
        GTEST_SKIP() << "no idle uid to run the program as";
    struct Case {
        rlim_t processes;  // the program itself counts as one
        const char* what;
    };
    std::vector<Case> cases = {{1, "no thread starts"}};
    if (asRoot)
        cases.push_back({3, "two of eight threads start"});

    const int count = 40;
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        std::string notes;
        for (int i = 0; i < count; ++i) {
            const std::string name = "lib/f" + std::to_string(10 + i);
            put(name, saveLike(20000 + static_cast<size_t>(i) * 3001, static_cast<unsigned>(i)));
            notes += "quorvane-cli: " + name + ": written, compressed\n";
        }
        if (asRoot) {
            ASSERT_EQ(lchown(root.c_str(), uid, uid), 0) << std::strerror(errno);
            for (const auto& e : fs::recursive_directory_iterator(root))
                ASSERT_EQ(lchown(e.path().c_str(), uid, uid), 0) << std::strerror(errno);
        }
        const rlim_t limit = c.processes;
        // LeakSanitizer needs a thread of its own to look for leaks at the end.
        const Result r = run({"-v", "write", "-j", "8", "-r", "lib"}, {"ASAN_OPTIONS=detect_leaks=0"}, RLIM_INFINITY, {}, [&] {
            if (asRoot && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
                _exit(124);
            if (access(cli.c_str(), X_OK) != 0)
                _exit(124);
            // Make sure the limit bites here before trusting what follows.
            const rlimit probe{1, limit};
            if (setrlimit(RLIMIT_NPROC, &probe) != 0)
                _exit(124);
            const pid_t other = fork();
            if (other == 0)
                _exit(0);
            if (other > 0) {
                waitpid(other, nullptr, 0);
                _exit(125);
            }
            const rlimit held{limit, limit};
            if (setrlimit(RLIMIT_NPROC, &held) != 0)
                _exit(124);
        });
        if (r.status == 124)
            GTEST_SKIP() << "cannot run the program as uid " << uid;
        if (r.status == 125)
            GTEST_SKIP() << "RLIMIT_NPROC is not enforced here";
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.err, notes) << c.what << ": every file, in order";
        for (int i = 0; i < count; ++i)
            EXPECT_TRUE(get("lib/f" + std::to_string(10 + i)) ==
                        container(saveLike(20000 + static_cast<size_t>(i) * 3001,
                                           static_cast<unsigned>(i))))
                << c.what << ": lib/f" << 10 + i << " is not its container";
        EXPECT_EQ(treeOf(at("lib")).size(), static_cast<size_t>(count))
            << c.what << ": no work file is left";
    }
}

TEST_F(CliBatch, EveryOutcomeIsPrintedOnceAndInOrder) {
    // sizes far apart, so that the files finish in another order than begun
    std::vector<std::string> names;
    std::vector<std::string> failing;
    for (int i = 0; i < 120; ++i) {
        const std::string name = "lib/c" + std::to_string(100 + i);
        names.push_back(name);
        if (i % 17 == 5) {
            put(name, "not a container");
            failing.push_back(name);
        } else {
            put(name, container(saveLike(i % 5 == 0 ? 300000 : 10 + static_cast<size_t>(i) * 97,
                                         static_cast<unsigned>(i))));
        }
    }
    auto firstWords = [](const std::string& text, const std::string& prefix) {
        std::vector<std::string> got;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            const size_t start = line.rfind(prefix, 0) == 0 ? prefix.size() : 0;
            got.push_back(line.substr(start, line.find(':', start) - start));
        }
        return got;
    };
    for (const char* jobs : {"1", "3", "16"}) {
        const Result r = run({"info", "-j", jobs, "-r", "lib"});
        EXPECT_EQ(r.status, 1) << jobs;
        std::vector<std::string> reading;
        for (const std::string& n : names)
            if (std::find(failing.begin(), failing.end(), n) == failing.end())
                reading.push_back(n);
        // each failure once, on stderr alone
        EXPECT_EQ(firstWords(r.out, ""), reading) << jobs;
        EXPECT_EQ(firstWords(r.err, "quorvane-cli: "), failing) << jobs << r.err;
    }
    // one file: its outcome is often there before the printer waits for it
    for (int k = 0; k < 30; ++k) {
        const Result r = run({"info", names[k % 3]});
        EXPECT_EQ(r.status, 0) << k;
        EXPECT_EQ(firstWords(r.out, ""), std::vector<std::string>{names[k % 3]}) << k;
        EXPECT_EQ(r.err, "") << k;
    }
}

TEST_F(CliBatch, AnInterruptLetsTheFilesUnderWayFinish) {
    const int count = 400;
    for (int i = 0; i < count; ++i)
        put("lib/f" + std::to_string(i), saveLike(128 * 1024, static_cast<unsigned>(i)));
    const std::string lib = at("lib");
    // Entries come and go under the walk: readdir, which does not mind.
    auto workFileThere = [&] {
        DIR* dir = opendir(lib.c_str());
        if (dir == nullptr)
            return false;
        bool found = false;
        for (const dirent* e; !found && (e = readdir(dir)) != nullptr;) {
            const std::string name = e->d_name;
            found = name.size() > 4 && name.compare(name.size() - 4, 4, ".sav") == 0;
        }
        closedir(dir);
        return found;
    };
    const Result r = run({"write", "-j", "2", "-r", "lib"}, {}, RLIM_INFINITY, workFileThere);

    int converted = 0;
    for (const std::string& name : treeOf(at("lib"))) {
        const Bytes now = get("lib/" + name);
        const Bytes was = saveLike(128 * 1024, static_cast<unsigned>(std::stoi(name.substr(1))));
        if (now == was)
            continue;
        EXPECT_EQ(now, container(was)) << name << " is neither plain nor a whole container";
        ++converted;
    }
    EXPECT_EQ(treeOf(at("lib")).size(), static_cast<size_t>(count)) << "no work file is left";
    if (r.status == 0) {
        EXPECT_EQ(converted, count) << "finished before the signal came";
    } else {
        EXPECT_EQ(r.status, 128 + SIGINT) << r.err << "the program ends by the signal";
        EXPECT_NE(r.err.find(" files not begun\n"), std::string::npos) << r.err;
        EXPECT_GE(converted, 1) << "the file whose work file was seen was under way";
        EXPECT_LT(converted, count);
    }
}

TEST_F(CliBatch, ProgressLineOnlyOnATerminal) {
    for (int i = 0; i < 200; ++i)
        put("lib/f" + std::to_string(i), saveLike(64 * 1024, static_cast<unsigned>(i)));
    const std::string noDelay = "QUORVANE_CLI_PROGRESS_AFTER_MS=0";

    const Result piped = run({"write", "-j", "1", "-r", "lib"}, {noDelay});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");

    // the same batch, its streams on a terminal
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(root.c_str()) != 0)
            _exit(126);
        putenv(const_cast<char*>(noDelay.c_str()));
        execl(cli.c_str(), cli.c_str(), "read", "-j", "1", "-r", "-o", "out", "lib", nullptr);
        _exit(127);
    }
    std::string screen;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0)
            break;  // EIO once the program has gone
        screen.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
    EXPECT_NE(screen.find("/200 done"), std::string::npos) << screen;
    EXPECT_NE(screen.rfind("\r\033[K"), std::string::npos) << "the line is cleared at the end";
    EXPECT_EQ(get("out/f5"), saveLike(64 * 1024, 5));
}

// The same batches in a folder held in memory, where files go out in small
// groups from a queue the threads share instead of one group each.
class CliInMemory : public Cli {
protected:
    void SetUp() override {
        struct statfs sf;
        if (statfs("/dev/shm", &sf) != 0 || sf.f_type != TMPFS_MAGIC)
            GTEST_SKIP() << "no /dev/shm held in memory";
        const char* before = std::getenv("TMPDIR");
        const std::string kept = before != nullptr ? before : "";
        setenv("TMPDIR", "/dev/shm", 1);
        Cli::SetUp();
        if (before != nullptr)
            setenv("TMPDIR", kept.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
};

TEST_F(CliInMemory, SmallGroupsKeepEveryOutcomeInOrder) {
    // More files than one group a thread would hold, in three folders, of
    // sizes far apart, with failures among them.
    std::vector<std::string> plainNames, failures;
    for (int i = 0; i < 150; ++i) {
        const std::string name = "lib/" + std::string(1, static_cast<char>('a' + i % 3)) + "/f" + std::to_string(100 + i);
        plainNames.push_back(name);
        if (i % 13 == 4) {
            put(name, "");  // empty: nothing to write, nothing to read
            failures.push_back(name);
        } else {
            put(name, saveLike(i % 7 == 0 ? 200000 : 64 + static_cast<size_t>(i) * 50, static_cast<unsigned>(i)));
        }
    }
    std::sort(plainNames.begin(), plainNames.end());
    std::sort(failures.begin(), failures.end());
    auto named = [](const std::string& err) {
        std::vector<std::string> got;
        std::istringstream in(err);
        for (std::string line; std::getline(in, line);) {
            const std::string prefix = "quorvane-cli: ";
            const size_t start = line.rfind(prefix, 0) == 0 ? prefix.size() : 0;
            got.push_back(line.substr(start, line.find(':', start) - start));
        }
        return got;
    };
    const Result w = run({"write", "-j", "4", "-r", "lib"});
    EXPECT_EQ(w.status, 1);
    EXPECT_EQ(named(w.err), failures) << w.err;
    const Result r = run({"read", "-j", "4", "-r", "-o", "out", "lib"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(named(r.err), failures) << r.err;
    for (size_t k = 0; k < plainNames.size(); ++k) {
        const std::string& name = plainNames[k];
        if (std::find(failures.begin(), failures.end(), name) != failures.end())
            continue;
        const unsigned i = static_cast<unsigned>(std::stoi(name.substr(name.rfind('f') + 1)) - 100);
        EXPECT_EQ(get("out/" + name.substr(name.rfind('/') + 1)), saveLike(i % 7 == 0 ? 200000 : 64 + i * 50, i))
            << name;
    }
}

}  // namespace
