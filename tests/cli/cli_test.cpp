// quorvane-cli end to end: the built program on real files in a scratch folder.
#include <dirent.h>
#include <linux/magic.h>
#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include "RetronData.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::string;  // binary-safe

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

Bytes slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Long runs of 0x00 and 0xFF with random stretches between, as saves look.
Bytes saveLike(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b;
    b.reserve(size);
    while (b.size() < size) {
        const size_t run = 16 + rng() % 2048;
        const int kind = static_cast<int>(rng() % 3);
        for (size_t i = 0; i < run && b.size() < size; ++i)
            b.push_back(kind == 0 ? '\0' : kind == 1 ? '\xff' : static_cast<char>(rng()));
    }
    return b;
}

uint32_t crcOf(const Bytes& b) {
    return static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size())));
}

void putLe(Bytes& b, size_t at, uint32_t v, int width) {
    for (int i = 0; i < width; ++i)
        b[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        const char* program = std::getenv("QUORVANE_CLI");
        ASSERT_NE(program, nullptr) << "QUORVANE_CLI names the program under test";
        cli = program;
        std::string pattern = (fs::temp_directory_path() / "quorvane-cli-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        root = pattern;
        // The program's streams and reference files live beside the tree, not in it.
        side = root + ".side";
        fs::create_directory(side);
    }

    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
        fs::remove_all(side, ec);
    }

    std::string at(const std::string& rel) const { return root + "/" + rel; }

    void put(const std::string& rel, const Bytes& data) {
        const fs::path p = at(rel);
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        ASSERT_TRUE(out.good()) << rel;
    }

    Bytes get(const std::string& rel) const { return slurp(at(rel)); }

    bool exists(const std::string& rel) const {
        struct stat st;
        return lstat(at(rel).c_str(), &st) == 0;
    }

    // What "Write as Retron 5 file" makes of these bytes.
    Bytes container(const Bytes& plain, bool compress = true) {
        const std::string scratch = side + "/reference";
        {
            std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
            out.write(plain.data(), static_cast<std::streamsize>(plain.size()));
        }
        cRetronData codec(scratch.c_str());
        EXPECT_EQ(codec.write(scratch.c_str(), compress), RETRON_OK);
        Bytes b = slurp(scratch);
        fs::remove(scratch);
        return b;
    }

    // Runs the program in the scratch folder; stdin is empty. `inChild` runs
    // in the child just before the program starts, its streams already set.
    Result run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
               rlim_t fileSizeLimit = RLIM_INFINITY,
               const std::function<bool()>& interruptOnceTrue = {},
               const std::function<void()>& inChild = {}) {
        const std::string outFile = side + "/stdout";
        const std::string errFile = side + "/stderr";
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(cli.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);

        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(root.c_str()) != 0)
                _exit(126);
            const int in = open("/dev/null", O_RDONLY);
            const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0)
                _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            for (const std::string& e : env)
                putenv(const_cast<char*>(e.c_str()));
            if (fileSizeLimit != RLIM_INFINITY) {
                const rlimit limit{fileSizeLimit, fileSizeLimit};
                signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            if (inChild)
                inChild();
            execv(cli.c_str(), argv.data());
            _exit(127);
        }
        Result r;
        int status = 0;
        // A signal before the program has begun its work would only test
        // the default action, so the caller says when the work is under way.
        bool ended = false;
        if (pid > 0 && interruptOnceTrue) {
            for (;;) {
                const pid_t got = waitpid(pid, &status, WNOHANG);
                if (got != 0) {
                    ended = got == pid;
                    break;
                }
                if (interruptOnceTrue()) {
                    kill(pid, SIGINT);
                    break;
                }
                usleep(500);
            }
        }
        if (pid < 0 || (!ended && waitpid(pid, &status, 0) != pid)) {
            ADD_FAILURE() << "could not run " << cli;
            return r;
        }
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = slurp(outFile);
        r.err = slurp(errFile);
        return r;
    }

    static size_t lines(const std::string& text) {
        size_t n = 0;
        for (char c : text)
            n += c == '\n';
        return n;
    }

    std::string cli;
    std::string root;
    std::string side;
};

std::vector<std::string> treeOf(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- command line ------------------------------------------------------------

using CliUsage = Cli;

TEST_F(CliUsage, HelpExplainsEverySubcommandOnStdout) {
    const Result r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char* word : {"write", "read", "blank", "info", "--stored", "--force", "-r", "-j", "--ext",
                             "-o DIR", "--json", "--size", "--like", "--fill", "Exit status"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;

    for (const char* sub : {"write", "read", "info"}) {
        const Result s = run({sub, "--help"});
        EXPECT_EQ(s.status, 0) << sub;
        EXPECT_NE(s.out.find("--jobs"), std::string::npos) << sub;
        EXPECT_EQ(s.err, "") << sub;
    }
}

TEST_F(CliUsage, VersionIsTheProjectVersion) {
    const Result r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("quorvane-cli ") + QUORVANE_VERSION + "\n");
}

TEST_F(CliUsage, UsageErrorsGoToStderrWithStatus2AndTouchNothing) {
    put("a", "plain");
    put("b", container("other"));
    struct Case {
        std::vector<std::string> args;
        const char* says;  // in the first line, after "quorvane-cli: "
    };
    const std::vector<Case> cases = {
        {{}, "a subcommand is needed"},
        {{"frobnicate", "a"}, "unknown subcommand 'frobnicate'"},
        {{"-x"}, "unknown option -x (a file whose name starts with '-' goes after --)"},
        {{"write", "-weird.srm"}, "write: unknown option -weird.srm (a file whose name starts with '-' goes after --)"},
        {{"write"}, "write: PATH is required"},
        {{"write", "--bogus", "a"}, "write: unknown option --bogus"},
        {{"write", "-j", "0", "a"}, "write: --jobs: Value 0 not in range"},
        {{"write", "-j", "many", "a"}, "write: --jobs: Value many not in range"},
        {{"read", "b"}, "read: expected CONTAINER OUTPUT"},
        {{"read", "b", "x", "y"}, "read: expected CONTAINER OUTPUT"},
        {{"read", "-r", "b", "x"}, "read: -r and --ext need -o DIR"},
        {{"read", "--ext", ".srm", "b", "x"}, "read: -r and --ext need -o DIR"},
        {{"read", "-o", "out", "--ext", "x/y", "b"}, "read: --ext takes an extension"},
        {{"read", "-o", "out", "-"}, "read: \"-\" is an output"},
        {{"read", "-o"}, "read: --output-dir"},
        {{"info"}, "info: CONTAINER is required"},
        {{"read", "--fill", "0xFF", "b", "x"}, "read: --fill needs --size N"},
        {{"read", "--size", "0", "b", "x"}, "read: --size: Value 0 not in range"},
        {{"read", "--size", "2G", "b", "x"}, "read: --size: Value 2147483648 not in range"},
        {{"read", "--size", "8K", "--fill", "256", "b", "x"}, "read: --fill: Value 256 not in range"},
        {{"blank", "x"}, "blank: --size N, --like SAVE or --system SYSTEM is needed"},
        {{"blank", "--system", "gba", "--fill", "0", "x"}, "blank: --fill excludes --system"},
        {{"blank", "--system", "snes", "x"}, "blank: --system: snes not in {gba,genesis}"},
        {{"read", "--system", "gba", "--genesis", "odd", "b", "x"}, "read: --genesis needs --system genesis"},
        {{"read", "--system", "genesis", "--genesis", "even", "b", "x"}, "read: --genesis: even not in {odd,compact,doubled}"},
        {{"write", "--system", "auto", "a"}, "write: --system: auto not in {gba,genesis}"},
        {{"write", "--genesis", "compact", "a"}, "write: --genesis needs --system genesis"},
        {{"write", "--ext", ".sav", "a"}, "write: --ext needs -o DIR"},
        {{"write", "-o", "out", "--ext", "x/y", "a"}, "write: --ext takes an extension"},
        {{"blank", "--size", "8K"}, "blank: OUT is required"},
        {{"blank", "--size", "8K", "--like", "a", "x"}, "blank: --size excludes --like"},
        {{"blank", "--size", "8K", "-"}, "blank: OUT is a new file"},
        {{"blank", "--size", "lots", "x"}, "blank: --size"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_NE(r.err, "") << shown;
        // the tool's own two lines, never the parser's
        EXPECT_EQ(lines(r.err), 2u) << shown << r.err;
        EXPECT_EQ(r.err.rfind(std::string("quorvane-cli: ") + c.says, 0), 0u) << shown << r.err;
        // a subcommand's help where the error is one of its own
        const size_t second = r.err.find('\n') + 1;
        const bool ofSubcommand = std::string(c.says).find(": ") != std::string::npos;
        EXPECT_EQ(r.err.substr(second),
                  ofSubcommand ? "Try 'quorvane-cli " + c.args[0] + " --help'.\n" : "Try 'quorvane-cli --help'.\n")
            << shown << r.err;
        EXPECT_EQ(get("a"), "plain") << shown;
        EXPECT_EQ(treeOf(root), (std::vector<std::string>{"a", "b"})) << shown;
    }
}

// ---- write -------------------------------------------------------------------

using CliWrite = Cli;

TEST_F(CliWrite, EachPlainFileBecomesTheWindowsContainerSilently) {
    const std::map<std::string, Bytes> plain = {
        {"one.srm", "x"},
        {"small.srm", saveLike(8 * 1024, 1)},
        {"big.srm", saveLike(128 * 1024, 2)},
        {"noise.eep", saveLike(3000, 3).append(Bytes("\0\r\n\x1a", 4))},
    };
    for (const auto& [name, bytes] : plain)
        put(name, bytes);

    const Result r = run({"write", "one.srm", "small.srm", "big.srm", "noise.eep"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    for (const auto& [name, bytes] : plain)
        EXPECT_EQ(get(name), container(bytes, true)) << name;
    EXPECT_EQ(treeOf(root).size(), plain.size()) << "no work file left behind";
}

TEST_F(CliWrite, StoredAndVerbose) {
    put("a.srm", saveLike(20000, 4));
    put("b.srm", "bee");
    const Result r = run({"-v", "write", "--stored", "a.srm", "b.srm"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(get("a.srm"), container(saveLike(20000, 4), false));
    EXPECT_EQ(get("b.srm"), container("bee", false));
    EXPECT_EQ(lines(r.err), 2u) << r.err;
    EXPECT_NE(r.err.find("a.srm"), std::string::npos);
    EXPECT_NE(r.err.find("b.srm"), std::string::npos);

    // -v after the subcommand works the same
    put("c.srm", "sea");
    EXPECT_EQ(lines(run({"write", "c.srm", "-v"}).err), 1u);
}

TEST_F(CliWrite, ContainersAreSkippedUnlessForced) {
    const Bytes wrapped = container("precious save");
    put("done.srm", wrapped);
    put("new.srm", "fresh");

    Result r = run({"write", "done.srm", "new.srm"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_EQ(r.err, "quorvane-cli: done.srm: already a Retron 5 container\n");
    EXPECT_EQ(get("done.srm"), wrapped);
    EXPECT_EQ(get("new.srm"), container("fresh"));

    r = run({"write", "--force", "done.srm"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(get("done.srm"), container(wrapped));
}

TEST_F(CliWrite, ADamagedContainerIsRefusedNotBuried) {
    Bytes damaged = container(saveLike(5000, 5));
    damaged[damaged.size() / 2] ^= 0x5A;
    Bytes future = container("later");
    putLe(future, 4, 2, 2);
    put("damaged.srm", damaged);
    put("future.srm", future);
    put("RTN5-short", "RTN5");

    Result r = run({"write", "damaged.srm", "future.srm", "RTN5-short"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.err), 3u) << r.err;
    EXPECT_NE(r.err.find("damaged.srm: looks like a Retron 5 container but does not read "
                         "(its data is damaged); not wrapped\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("future.srm: looks like a Retron 5 container but does not read "
                         "(unsupported version 2); not wrapped\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(get("damaged.srm"), damaged);
    EXPECT_EQ(get("future.srm"), future);
    EXPECT_EQ(get("RTN5-short"), "RTN5");

    r = run({"write", "--force", "damaged.srm"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(get("damaged.srm"), container(damaged));
}

TEST_F(CliWrite, EachFailureIsOneLineAndTheRestStillConverts) {
    struct Case {
        const char* name;
        std::vector<std::string> setUp;  // files to create: name, then contents
        const char* expected;            // the line on stderr
    };
    const std::vector<Case> cases = {
        {"missing.srm", {}, "quorvane-cli: missing.srm: cannot be read (No such file or directory)\n"},
        {"empty.srm", {"empty.srm", ""}, "quorvane-cli: empty.srm: empty file; nothing to convert\n"},
        {"folder", {"folder/inside", "x"}, "quorvane-cli: folder: is a directory (use -r to go through it)\n"},
        {"game", {"game", "plain", "game.sav", "another save"},
         "quorvane-cli: game: game.sav is in the way (a file that is not an unfinished conversion "
         "of this save); move or rename it\n"},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        for (size_t i = 0; i + 1 < c.setUp.size(); i += 2)
            put(c.setUp[i], c.setUp[i + 1]);
        put("good.srm", "good");
        const auto before = treeOf(root);

        const Result r = run({"write", c.name, "good.srm"});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, c.expected) << c.name;
        EXPECT_EQ(get("good.srm"), container("good")) << c.name;
        for (size_t i = 0; i + 1 < c.setUp.size(); i += 2)
            EXPECT_EQ(get(c.setUp[i]), c.setUp[i + 1]) << c.name;
        EXPECT_EQ(treeOf(root), before) << c.name;
    }
}

TEST_F(CliWrite, AWriteThatFailsLeavesThePlainFileAndSaysSo) {
    put("save.srm", saveLike(100000, 14));
    // the work file cannot grow past 4 KiB, even for root
    const Result r = run({"write", "save.srm"}, {}, 4096);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quorvane-cli: save.srm: cannot write its work file save.srm.sav (File too large); "
                     "save.srm is unchanged\n");
    EXPECT_EQ(get("save.srm"), saveLike(100000, 14));
    EXPECT_FALSE(exists("save.srm.sav")) << "a work file that failed is taken away";
}

TEST_F(CliWrite, OneFileNamedManyWaysIsWrappedOnce) {
    put("dir/save.srm", "only once");
    ASSERT_EQ(symlink("dir/save.srm", at("link.srm").c_str()), 0);
    ASSERT_EQ(symlink("dir", at("dirlink").c_str()), 0);
    ASSERT_EQ(link(at("dir/save.srm").c_str(), at("hard.srm").c_str()), 0);

    const Result r = run({"write", "dir/save.srm", "./dir/save.srm", "link.srm",
                          "dirlink/save.srm", "dir//save.srm", "hard.srm", "dir/save.srm"});
    EXPECT_EQ(r.status, 0);
    // a second visit would report a skip instead; each later name is told
    // what became of it, and none of them is a failure
    EXPECT_EQ(r.err,
              "quorvane-cli: ./dir/save.srm: same file as dir/save.srm; done once\n"
              "quorvane-cli: link.srm: same file as dir/save.srm; done once\n"
              "quorvane-cli: dirlink/save.srm: same file as dir/save.srm; done once\n"
              "quorvane-cli: dir//save.srm: same file as dir/save.srm; done once\n"
              "quorvane-cli: hard.srm: same file as dir/save.srm; done once\n"
              "quorvane-cli: dir/save.srm: same file as dir/save.srm; done once\n");
    EXPECT_EQ(get("dir/save.srm"), container("only once"));
    EXPECT_TRUE(fs::is_symlink(at("link.srm")));

    // the same in a walk, and for the other subcommands, which read it once
    put("plain/x.srm", "linked plain");
    ASSERT_EQ(link(at("plain/x.srm").c_str(), at("plain/y.srm").c_str()), 0);
    put("card/a.srm", container("linked container"));
    ASSERT_EQ(link(at("card/a.srm").c_str(), at("card/b.srm").c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        std::string err;
        size_t outLines;
    };
    const std::vector<Case> cases = {
        {{"write", "-r", "plain"}, "quorvane-cli: plain/y.srm: same file as plain/x.srm; done once\n", 0},
        {{"info", "-r", "card", "./card"},
         "quorvane-cli: card/b.srm: same file as card/a.srm; done once\n"
         "quorvane-cli: ./card: same folder as card; done once\n",
         1},
        {{"info", "dir/save.srm", "link.srm"},
         "quorvane-cli: link.srm: same file as dir/save.srm; done once\n", 1},
        {{"read", "-o", "out", "card/b.srm", "card/a.srm"},
         "quorvane-cli: card/a.srm: same file as card/b.srm; done once\n", 0},
    };
    for (const Case& c : cases) {
        const Result s = run(c.args);
        EXPECT_EQ(s.status, 0) << c.args[0] << s.err;
        EXPECT_EQ(s.err, c.err) << c.args[0];
        EXPECT_EQ(lines(s.out), c.outLines) << c.args[0] << s.out;
    }
    EXPECT_EQ(get("plain/x.srm"), container("linked plain"));
    EXPECT_EQ(treeOf(at("out")), std::vector<std::string>{"b.srm"});
    EXPECT_EQ(get("out/b.srm"), "linked container");
}

TEST_F(CliWrite, ALinkIsFollowedAndStays) {
    put("real/save.srm", "through a link");
    ASSERT_EQ(symlink("real/save.srm", at("link.srm").c_str()), 0);
    const Result r = run({"write", "link.srm"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(at("link.srm")));
    EXPECT_EQ(get("real/save.srm"), container("through a link"));
    EXPECT_FALSE(exists("link.srm.sav"));
}

TEST_F(CliWrite, RecursiveWalkLeavesLinksAndWorkFilesAlone) {
    put("card/a.srm", saveLike(9000, 6));
    put("card/sys/b.srm", saveLike(10000, 7));
    put("card/sys/deep/c.eep", "c");
    put("outside.srm", "not in the tree");
    ASSERT_EQ(symlink("../outside.srm", at("card/link.srm").c_str()), 0);
    // an interrupted write: the old plain file and its complete work file
    put("card/w.srm", "old");
    put("card/w.srm.sav", container("new"));

    const Result r = run({"-v", "write", "-r", "card"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(get("card/a.srm"), container(saveLike(9000, 6)));
    EXPECT_EQ(get("card/sys/b.srm"), container(saveLike(10000, 7)));
    EXPECT_EQ(get("card/sys/deep/c.eep"), container("c"));
    EXPECT_EQ(get("outside.srm"), "not in the tree");
    EXPECT_EQ(get("card/w.srm"), "old");
    EXPECT_EQ(get("card/w.srm.sav"), container("new"));
    EXPECT_NE(r.err.find("card/link.srm: symbolic link, not followed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("card/w.srm.sav: work file of card/w.srm, left out"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("card/w.srm: card/w.srm.sav is in the way"), std::string::npos)
        << r.err;
}

// write -o: the containers go elsewhere, the plain saves stay.
TEST_F(CliWrite, IntoAFolderLeavesThePlainSavesAndKeepsWhatIsThere) {
    put("emu/Zelda.srm", "zelda's save");
    put("emu/Mario.srm", "mario's save");
    put("emu/deep/Metroid.srm", "metroid's save");
    put("emu/box.srm", container("boxed"));
    put("card/Mario.sav", "an older card save");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"-o", "card", "--ext", ".sav", "emu/Zelda.srm", "emu/Mario.srm", "emu/box.srm"}, 1,
         "quorvane-cli: emu/Mario.srm: card/Mario.sav exists; --force replaces it\n"
         "quorvane-cli: emu/box.srm: already a Retron 5 container\n"},
        // Written already: up to date, and no failure.
        {{"-o", "card", "--ext", "sav", "emu/Zelda.srm"}, 0, ""},
        {{"-f", "-o", "card", "--ext", ".sav", "emu/Mario.srm"}, 0, ""},
        // Two saves that would share a name are both refused; so is one onto itself.
        {{"-o", "card", "--ext", ".x", "emu/Zelda.srm", "emu/deep/../Zelda.srm2"}, 1, ""},
        {{"-o", "emu", "emu/Zelda.srm"}, 1,
         "quorvane-cli: emu/Zelda.srm: output emu/Zelda.srm is the save itself; without -o, write turns it into "
         "its container in place\n"},
        {{"-r", "-o", "flat", "emu"}, 0, "quorvane-cli: emu/box.srm: already a Retron 5 container\n"},
    };
    put("emu/Zelda.srm2", "zelda's other save");
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        std::vector<std::string> args = {"write"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (!c.err.empty())
            EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(get("emu/Zelda.srm"), "zelda's save");
        EXPECT_EQ(get("emu/Mario.srm"), "mario's save");
    }
    EXPECT_EQ(get("card/Zelda.sav"), container("zelda's save"));
    EXPECT_EQ(get("card/Mario.sav"), container("mario's save"));
    EXPECT_FALSE(exists("card/Zelda.x"));
    EXPECT_EQ(get("flat/Metroid.srm"), container("metroid's save"));
    EXPECT_EQ(get("flat/Zelda.srm2"), container("zelda's other save"));
    EXPECT_FALSE(exists("flat/box.srm"));
    // A save laid out for its system on the way.
    put("emu/gba.srm", Bytes(512, 'g'));
    const Result gba = run({"write", "--system", "gba", "-o", "card", "--ext", ".sav", "emu/gba.srm"});
    EXPECT_EQ(gba.status, 0) << gba.err;
    EXPECT_EQ(get("card/gba.sav"), container(Bytes(0x20000, '\xff') + Bytes(512, 'g') + Bytes(0x2000 - 512, '\xff')));
    EXPECT_EQ(get("emu/gba.srm"), Bytes(512, 'g'));
}

// ---- read --------------------------------------------------------------------

using CliRead = Cli;

TEST_F(CliRead, OneContainerToAFileAsTheWindowDoes) {
    const Bytes data = saveLike(70000, 8);
    put("save.srm", container(data));
    put("out.bin", "to be replaced");
    // An output that holds other bytes is kept, as gzip keeps one, unless -f.
    Result r = run({"read", "save.srm", "out.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quorvane-cli: save.srm: out.bin exists; --force replaces it\n");
    EXPECT_EQ(get("out.bin"), "to be replaced");
    r = run({"read", "-f", "save.srm", "out.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(get("out.bin"), data);
    EXPECT_EQ(get("save.srm"), container(data));
    // Holding these very bytes already, it is up to date.
    r = run({"-v", "read", "save.srm", "out.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "quorvane-cli: save.srm: out.bin already up to date\n");
    EXPECT_EQ(treeOf(root), (std::vector<std::string>{"out.bin", "save.srm"}));

    // the work file an interrupted conversion left wins beside the plain save;
    // a container of other data, or one that does not read, is passed over
    put("plain.srm", "the plain save");
    put("plain.srm.sav", container("the plain save"));
    EXPECT_EQ(run({"read", "-f", "plain.srm", "out.bin"}).status, 0);
    EXPECT_EQ(get("out.bin"), "the plain save");
    put("save.srm.sav", container("somebody else's"));
    EXPECT_EQ(run({"read", "--force", "save.srm", "out.bin"}).status, 0);
    EXPECT_EQ(get("out.bin"), data);
    put("save.srm.sav", "half written");
    EXPECT_EQ(run({"read", "save.srm", "out.bin"}).status, 0);  // up to date
    EXPECT_EQ(get("out.bin"), data);
}

TEST_F(CliRead, DashIsStandardOutputByteForByte) {
    Bytes data = saveLike(50000, 9);
    data += Bytes("\0\r\n\x1a\xff\n\r", 7);
    put("save.srm", container(data, false));
    const Result r = run({"read", "save.srm", "-"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, data);
    EXPECT_EQ(treeOf(root), std::vector<std::string>{"save.srm"});
}

TEST_F(CliRead, EachFailureNamesTheFileAndTheStatus) {
    const Bytes good = container(saveLike(30000, 10));
    Bytes flipped = good;
    flipped[40] ^= 0x01;
    Bytes crc = good;
    crc[20] ^= 0x01;
    Bytes future = good;
    putLe(future, 4, 7, 2);
    const Bytes cut = good.substr(0, good.size() - 10);
    const Bytes stub = good.substr(0, 10);

    struct Case {
        const char* name;
        Bytes contents;
        const char* words;
    };
    const std::vector<Case> cases = {
        {"foreign.srm", saveLike(4000, 11), "not a Retron 5 container or damaged"},
        {"flipped.srm", flipped, "not a Retron 5 container or damaged"},
        {"crc.srm", crc, "not a Retron 5 container or damaged (its CRC-32 does not match)"},
        {"future.srm", future, "unsupported Retron 5 container version 7"},
        {"cut.srm", cut, "Retron 5 container cut short (its data ends before its header says)"},
        {"stub.srm", stub, "not a Retron 5 container (shorter than its 24-byte header)"},
        {"missing.srm", "", "cannot be read (No such file or directory)"},
    };
    for (const Case& c : cases) {
        if (std::string(c.name) != "missing.srm")
            put(c.name, c.contents);
        put("out.bin", "keep me");
        for (const std::string& dest : {std::string("out.bin"), std::string("-")}) {
            const Result r = run({"read", c.name, dest});
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_EQ(r.out, "") << c.name;
            EXPECT_EQ(r.err, std::string("quorvane-cli: ") + c.name + ": " + c.words + "\n");
            EXPECT_EQ(get("out.bin"), "keep me") << c.name;
        }
    }

    put("good.srm", good);
    Result r = run({"read", "good.srm", "no/such/dir/out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quorvane-cli: good.srm: cannot write no/such/dir/out (No such file or directory); "
                     "no/such/dir/out is unchanged\n");
    fs::create_directory(at("adir"));
    r = run({"read", "good.srm", "adir"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quorvane-cli: good.srm: adir is a folder; nothing written\n");
}

TEST_F(CliRead, ManyIntoAFolderWithOrWithoutNewExtensions) {
    put("in/a.bin", container("A"));
    put("in/b.tar.gz", container("B"));
    put("in/plain", container("C"));
    put("in/.hidden", container("D"));
    const std::vector<std::string> inputs = {"in/a.bin", "in/b.tar.gz", "in/plain", "in/.hidden"};

    std::vector<std::string> args = {"read", "-o", "same"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    Result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(treeOf(at("same")),
              (std::vector<std::string>{".hidden", "a.bin", "b.tar.gz", "plain"}));
    EXPECT_EQ(get("same/b.tar.gz"), "B");

    const std::vector<std::pair<std::string, std::vector<std::string>>> renames = {
        {".srm", {".hidden.srm", "a.srm", "b.tar.srm", "plain.srm"}},
        {"srm", {".hidden.srm", "a.srm", "b.tar.srm", "plain.srm"}},
        {"", {".hidden", "a", "b.tar", "plain"}},
    };
    for (const auto& [ext, names] : renames) {
        fs::remove_all(at("out"));
        args = {"read", "--ext", ext, "-o", "out/"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        r = run(args);
        EXPECT_EQ(r.status, 0) << ext << r.err;
        EXPECT_EQ(treeOf(at("out")), names) << ext;
        EXPECT_EQ(get("out/" + names[0]), "D") << ext;
        EXPECT_EQ(get("out/" + names[1]), "A") << ext;
    }
}

TEST_F(CliRead, SharedOutputNamesFailBothBeforeAnythingIsWritten) {
    put("a/x.srm", container("from a"));
    put("b/x.srm", container("from b"));
    put("c/x.bin", container("from c"));
    put("c/y.srm", container("fine"));

    Result r = run({"read", "-o", "out", "a/x.srm", "b/x.srm", "c/y.srm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "quorvane-cli: a/x.srm: output name out/x.srm is shared with b/x.srm, not read\n"
              "quorvane-cli: b/x.srm: output name out/x.srm is shared with a/x.srm, not read\n");
    EXPECT_EQ(treeOf(at("out")), std::vector<std::string>{"y.srm"});

    fs::remove_all(at("out"));
    r = run({"read", "--ext", ".sav", "-o", "out", "a/x.srm", "c/x.bin", "c/y.srm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.err), 2u) << r.err;
    EXPECT_NE(r.err.find("a/x.srm: output name out/x.sav is shared with c/x.bin"), std::string::npos);
    EXPECT_EQ(treeOf(at("out")), std::vector<std::string>{"y.sav"});

    // a name in the folder that leads to another input would destroy it
    fs::remove_all(at("out"));
    fs::create_directory(at("out"));
    ASSERT_EQ(symlink("../a/x.srm", at("out/z.srm").c_str()), 0);
    put("d/z.srm", container("from d"));
    r = run({"read", "-o", "out", "a/x.srm", "d/z.srm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "quorvane-cli: a/x.srm: the output of d/z.srm would overwrite it, not read\n"
              "quorvane-cli: d/z.srm: output out/z.srm would overwrite the input a/x.srm, not read\n");
    EXPECT_EQ(get("a/x.srm"), container("from a"));
}

TEST_F(CliRead, FailuresInABatchDoNotStopTheOthers) {
    put("in/good1.srm", container("one"));
    put("in/bad.srm", "not a container at all, no");
    put("in/good2.srm", container("two"));
    put("out/bad.srm", "keep");
    const Result r = run({"read", "-r", "-o", "out", "in"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quorvane-cli: in/bad.srm: not a Retron 5 container or damaged\n");
    EXPECT_EQ(get("out/good1.srm"), "one");
    EXPECT_EQ(get("out/good2.srm"), "two");
    EXPECT_EQ(get("out/bad.srm"), "keep");
}

// ---- both ways, many files, many threads ------------------------------------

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
        if (fs::is_regular_file(at("one/" + n)))
            ASSERT_EQ(get("one/" + n), get("many/" + n)) << n;
}

// A batch keeps each file of a group open until the group's last sync: with
// few descriptors the groups shrink, and every file is still done.
TEST_F(CliBatch, GroupsFitTheDescriptorsThereAre) {
    for (int i = 0; i < 400; ++i)
        put("lib/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".srm",
            saveLike(500 + static_cast<size_t>(i) * 13, static_cast<unsigned>(i)));
    for (const rlim_t limit : {rlim_t{80}, rlim_t{200}}) {
        SCOPED_TRACE(std::to_string(limit) + " descriptors");
        auto limited = [&](const std::vector<std::string>& args) {
            return run(args, {}, RLIM_INFINITY, {}, [&] {
                const rlimit fds{limit, limit};
                if (setrlimit(RLIMIT_NOFILE, &fds) != 0)
                    _exit(124);
            });
        };
        const Result w = limited({"write", "-j", "8", "-r", "--force", "lib"});
        ASSERT_NE(w.status, 124) << "could not limit the descriptors";
        EXPECT_EQ(w.status, 0) << w.err.substr(0, 2000);
        fs::remove_all(at("out"));
        const Result r = limited({"read", "-j", "8", "-r", "-o", "out", "lib"});
        EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
        EXPECT_EQ(treeOf(at("out")).size(), 400u);
    }
}

// A uid that no process runs as, so that a limit on its processes counts only
// the program's own threads; 0 when none is free.
uid_t idleUid() {
    std::set<uid_t> busy;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        struct stat st;
        if (std::isdigit(static_cast<unsigned char>(e.path().filename().native()[0])) &&
            stat(e.path().c_str(), &st) == 0)
            busy.insert(st.st_uid);
    }
    for (uid_t uid = 47011; uid < 47111; ++uid)
        if (busy.count(uid) == 0)
            return uid;
    return 0;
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

// ---- info --------------------------------------------------------------------

using CliInfo = Cli;

TEST_F(CliInfo, JsonLinesDescribeEveryKindOfFile) {
    const Bytes data = saveLike(40000, 12);
    const Bytes packed = container(data, true);
    const Bytes stored = container(data, false);
    Bytes crcBad = packed;
    crcBad[20] ^= 0x10;
    Bytes payloadBad = packed;
    payloadBad[30] ^= 0x10;
    Bytes storedBad = stored;
    storedBad[100] ^= 0x10;
    Bytes future = packed;
    putLe(future, 4, 3, 2);
    put("packed.srm", packed);
    put("stored.srm", stored);
    put("crc.srm", crcBad);
    put("payload.srm", payloadBad);
    put("storedbad.srm", storedBad);
    put("future.srm", future);
    put("foreign.srm", saveLike(100, 13));
    // what a conversion stopped before its rename leaves: the plain save, its container beside it
    put("won.srm", saveLike(3000, 77));
    put("won.srm.sav", container(saveLike(3000, 77)));

    const std::vector<std::string> files = {"packed.srm", "stored.srm", "crc.srm",
                                            "payload.srm", "storedbad.srm", "future.srm",
                                            "foreign.srm", "won.srm", "missing.srm"};
    std::vector<std::string> args = {"info", "--json"};
    args.insert(args.end(), files.begin(), files.end());
    const Result r = run(args);
    EXPECT_EQ(r.status, 1);

    std::map<std::string, nlohmann::json> got;
    std::istringstream in(r.out);
    std::vector<std::string> order;
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json j = nlohmann::json::parse(line);
        order.push_back(j.at("file").get<std::string>());
        got[order.back()] = j;
    }
    EXPECT_EQ(order, files);

    struct Expect {
        const char* file;
        int status;
        bool container;
        bool decodes;
        nlohmann::json crcMatches;
        bool workFileWins;
    };
    const std::vector<Expect> table = {
        {"packed.srm", 0, true, true, true, false},
        {"stored.srm", 0, true, true, true, false},
        {"crc.srm", -1, true, true, false, false},
        {"payload.srm", -1, true, false, nullptr, false},
        {"storedbad.srm", -1, true, true, false, false},
        {"future.srm", -4, true, false, nullptr, false},
        {"foreign.srm", -1, false, false, nullptr, false},
        {"won.srm", -1, false, false, nullptr, true},
        {"missing.srm", -2, false, false, nullptr, false},
    };
    for (const Expect& e : table) {
        const nlohmann::json& j = got[e.file];
        EXPECT_EQ(j.at("status"), e.status) << e.file;
        EXPECT_EQ(j.at("message"), retronStatusMessage(e.status)) << e.file;
        EXPECT_EQ(j.at("container"), e.container) << e.file;
        EXPECT_EQ(j.at("decodes"), e.decodes) << e.file;
        EXPECT_EQ(j.at("crcMatches"), e.crcMatches) << e.file;
        EXPECT_EQ(j.at("workFileWins"), e.workFileWins) << e.file;
        EXPECT_EQ(j.at("workFile"), std::string(e.file) + ".sav") << e.file;
        if (!e.container)
            EXPECT_TRUE(j.at("unpackedSize").is_null()) << e.file;
    }

    const nlohmann::json& p = got["packed.srm"];
    EXPECT_EQ(p.at("version"), 1);
    EXPECT_EQ(p.at("flags"), 1);
    EXPECT_EQ(p.at("compressed"), true);
    EXPECT_EQ(p.at("unpackedSize"), data.size());
    EXPECT_EQ(p.at("packedSize"), packed.size() - 24);
    EXPECT_EQ(p.at("dataOffset"), 24);
    EXPECT_EQ(p.at("crc"), crcOf(data));
    const nlohmann::json& s = got["stored.srm"];
    EXPECT_EQ(s.at("compressed"), false);
    EXPECT_EQ(s.at("packedSize"), 0);
    EXPECT_EQ(s.at("crc"), crcOf(data));
    EXPECT_EQ(got["future.srm"].at("version"), 3);
    EXPECT_EQ(got["won.srm"].at("workFileExists"), true);

    // every failing file also has its one line on stderr
    EXPECT_EQ(lines(r.err), 7u) << r.err;
    EXPECT_NE(r.err.find("quorvane-cli: future.srm: unsupported Retron 5 container version 3\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("quorvane-cli: missing.srm: cannot be read (No such file or directory)\n"),
              std::string::npos);
}

TEST_F(CliInfo, TextIsOneLinePerFile) {
    put("a.srm", container(Bytes(5000, '\0')));
    put("b.srm", container("bee", false));
    const Result r = run({"info", "a.srm", "b.srm"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines(r.out), 2u);
    char crc[16];
    std::snprintf(crc, sizeof crc, "0x%08x", crcOf("bee"));
    EXPECT_EQ(r.out.substr(r.out.find("b.srm")),
              std::string("b.srm: version 1, stored, unpacked 3, packed 0, data offset 24, crc ") +
                  crc + "; decodes, crc matches\n");
}

TEST_F(CliInfo, AContainerWrittenTwiceIsSaidSo) {
    put("once.srm", container("a plain save"));
    put("twice.srm", container(container("a plain save")));
    const Result r = run({"info", "once.srm", "twice.srm"});
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t second = r.out.find("twice.srm: ");
    ASSERT_NE(second, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(0, second).find("holds a container"), std::string::npos) << r.out;
    const std::string line = r.out.substr(second);
    EXPECT_NE(line.find("; decodes, crc matches; holds a container: written twice?\n"), std::string::npos) << line;

    const Result j = run({"info", "--json", "once.srm", "twice.srm"});
    EXPECT_EQ(j.status, 0) << j.err;
    std::istringstream in(j.out);
    std::string one, two;
    std::getline(in, one);
    std::getline(in, two);
    EXPECT_EQ(nlohmann::json::parse(one).at("holdsContainer"), false);
    EXPECT_EQ(nlohmann::json::parse(two).at("holdsContainer"), true);
}

// ---- what owners ask for: blank saves, and saves of the size an emulator wants ----

using CliSize = Cli;

TEST_F(CliSize, BlankWritesANewContainerOfTheFill) {
    struct Case {
        std::vector<std::string> args;
        size_t size;
        char fill;
        bool compressed;
    };
    put("game.srm", saveLike(8192, 3));
    put("card.srm", container(saveLike(32768, 4)));
    const std::vector<Case> cases = {
        {{"--size", "8192"}, 8192, '\0', true},
        {{"--size", "32K", "--fill", "0xFF"}, 32768, '\xff', true},
        {{"--size", "1"}, 1, '\0', true},
        {{"--size", "032768"}, 32768, '\0', true},  // decimal, not octal
        {{"--size", "0400"}, 400, '\0', true},
        {{"--size", "2M", "--stored"}, 2 << 20, '\0', false},
        {{"--like", "game.srm"}, 8192, '\0', true},
        {{"--like", "card.srm", "--fill", "255"}, 32768, '\xff', true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string out = "blank" + std::to_string(n++) + ".srm";
        std::vector<std::string> args = {"blank"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(out);
        const Result r = run(args);
        EXPECT_EQ(r.status, 0) << out << r.err;
        EXPECT_EQ(r.err, "") << out;
        EXPECT_EQ(r.out, "") << out;
        // Byte for byte what the window makes of such a plain save.
        EXPECT_EQ(get(out), container(Bytes(c.size, c.fill), c.compressed)) << out;
    }
    const Result v = run({"-v", "blank", "--size", "512", "--fill", "0xff", "v.srm"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.err, "quorvane-cli: v.srm: blank container of 512 bytes of 0xFF written\n");
}

TEST_F(CliSize, BlankNeverReplacesAFileAndLikeNeedsASave) {
    put("game.srm", "a save worth keeping");
    put("empty.srm", "");
    const Result r = run({"blank", "--size", "8K", "game.srm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quorvane-cli: game.srm: already exists; blank makes new files only, nothing written\n");
    EXPECT_EQ(get("game.srm"), "a save worth keeping");
    // --like the very save it would replace: still no.
    EXPECT_EQ(run({"blank", "--like", "game.srm", "game.srm"}).status, 1);
    EXPECT_EQ(get("game.srm"), "a save worth keeping");

    const Result missing = run({"blank", "--like", "missing.srm", "new.srm"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err.rfind("quorvane-cli: missing.srm: ", 0), 0u) << missing.err;
    const Result empty = run({"blank", "--like", "empty.srm", "new.srm"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "quorvane-cli: empty.srm: empty file; nothing to convert\n");
    EXPECT_EQ(treeOf(root), (std::vector<std::string>{"empty.srm", "game.srm"}));
}

TEST_F(CliSize, ReadPadsOrCutsAndRefusesToCutSaveBytesUnlessForced) {
    const Bytes save = saveLike(5000, 5);
    Bytes tailed = save;
    tailed.append(3192, '\xff');
    put("short.srm", container(save));
    put("tailed.srm", container(tailed));
    struct Case {
        std::vector<std::string> args;
        Bytes expected;  // empty: refused, nothing written
        std::string err;
    };
    const std::string refused = "bytes would drop bytes that are not 0x00; nothing written (--force cuts all the same)\n";
    const std::vector<Case> cases = {
        {{"--size", "8K", "short.srm"}, save + Bytes(3192, '\0'), ""},
        {{"--size", "8192", "--fill", "0xFF", "short.srm"}, tailed, ""},
        {{"--size", "5000", "--fill", "0xff", "tailed.srm"}, save, ""},
        {{"--size", "4096", "short.srm"}, "", "quorvane-cli: short.srm: cutting it from 5000 to 4096 " + refused},
        {{"--size", "5000", "tailed.srm"}, "", "quorvane-cli: tailed.srm: cutting it from 8192 to 5000 " + refused},
        {{"--size", "4096", "--force", "short.srm"}, save.substr(0, 4096),
         "quorvane-cli: short.srm: cut from 5000 to 4096 bytes, dropping bytes that were not 0x00\n"},
        {{"--size", "5000", "--force", "tailed.srm"}, save,
         "quorvane-cli: tailed.srm: cut from 8192 to 5000 bytes, dropping bytes that were not 0x00\n"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        for (const std::string& output : {std::string("out.srm"), std::string("-")}) {
            SCOPED_TRACE(shown + "to " + output);
            std::remove(at("out.srm").c_str());
            std::vector<std::string> args = {"read"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.push_back(output);
            const Result r = run(args);
            EXPECT_EQ(r.status, c.expected.empty() ? 1 : 0);
            EXPECT_EQ(r.err, c.err);
            if (output == "-")
                EXPECT_EQ(r.out, c.expected);
            else if (c.expected.empty())
                EXPECT_FALSE(exists("out.srm"));
            else
                EXPECT_EQ(get("out.srm"), c.expected);
        }
    }
    // The many-files form sizes every file, and refuses each cut alone.
    const Result many = run({"read", "--size", "6000", "-o", "emu", "short.srm", "tailed.srm"});
    EXPECT_EQ(many.status, 1);
    EXPECT_EQ(many.err, "quorvane-cli: tailed.srm: cutting it from 8192 to 6000 " + refused);
    EXPECT_EQ(get("emu/short.srm"), save + Bytes(1000, '\0'));
    EXPECT_FALSE(exists("emu/tailed.srm"));
    const Result forced = run({"read", "--size", "6000", "--force", "-o", "emu", "tailed.srm"});
    EXPECT_EQ(forced.status, 0);
    EXPECT_EQ(forced.err, "quorvane-cli: tailed.srm: cut from 8192 to 6000 bytes, dropping bytes that were not 0x00\n");
    EXPECT_EQ(get("emu/tailed.srm"), tailed.substr(0, 6000));
}

// ---- the console's layouts ---------------------------------------------------------

using CliLayout = Cli;

// An 8 KiB EEPROM save whose last byte is 0xFF, and the console's buffer of it.
Bytes eepromSave() {
    Bytes s = saveLike(0x2000, 60);
    s.back() = '\xff';
    return s;
}
Bytes gbaBuffer(const Bytes& eeprom) {
    return Bytes(0x20000, '\xff') + eeprom;
}

TEST_F(CliLayout, ReadGivesTheSaveEmulatorsUseOrHintsAtIt) {
    const Bytes eeprom = eepromSave();
    put("Zelda.sav", container(gbaBuffer(eeprom)));
    const std::string kept = "GBA save as the console keeps it: EEPROM, 8 KiB at 0x20000";
    struct Case {
        std::vector<std::string> args;
        int status;
        Bytes expected;  // empty: nothing written
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--system", "gba"}, 0, eeprom, "quorvane-cli: Zelda.sav: " + kept + "; gave those 8 KiB for emulators\n"},
        {{"--system", "auto"}, 0, eeprom, "quorvane-cli: Zelda.sav: " + kept + "; gave those 8 KiB for emulators\n"},
        {{}, 0, gbaBuffer(eeprom),
         "quorvane-cli: Zelda.sav: " + kept + "; --system gba gives the save emulators use\n"},
        // Today's measured loss: the cut to 8 KiB keeps only fill. Refused now, and the way named.
        {{"--size", "8K"}, 1, "",
         "quorvane-cli: Zelda.sav: cutting it from 139264 to 8192 bytes would drop bytes that are not 0x00; "
         "nothing written (" + kept + "; --system gba gives the save emulators use, --force cuts all the same)\n"},
        {{"--size", "8K", "--force"}, 0, Bytes(0x2000, '\xff'),
         "quorvane-cli: Zelda.sav: " + kept + "; --system gba gives the save emulators use\n"
         "quorvane-cli: Zelda.sav: cut from 139264 to 8192 bytes, dropping bytes that were not 0x00\n"},
        {{"--system", "gba", "--size", "32K", "--fill", "0xFF"}, 0, eeprom + Bytes(0x6000, '\xff'),
         "quorvane-cli: Zelda.sav: " + kept + "; gave those 8 KiB for emulators\n"},
        {{"--system", "genesis"}, 1, "",
         "quorvane-cli: Zelda.sav: not a Genesis save as the console keeps it (139264 bytes, not 65536); "
         "nothing written\n"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        for (const std::string& output : {std::string("out.sav"), std::string("-")}) {
            SCOPED_TRACE(shown + "to " + output);
            std::remove(at("out.sav").c_str());
            std::vector<std::string> args = {"read"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.push_back("Zelda.sav");
            args.push_back(output);
            const Result r = run(args);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.err, c.err);
            if (output == "-")
                EXPECT_EQ(r.out, c.expected);
            else if (c.expected.empty())
                EXPECT_FALSE(exists("out.sav"));
            else
                EXPECT_EQ(get("out.sav"), c.expected);
        }
    }
    // The many-files form takes the same options.
    const Result many = run({"read", "--system", "gba", "-o", "emu", "--ext", ".sav", "Zelda.sav"});
    EXPECT_EQ(many.status, 0) << many.err;
    EXPECT_EQ(get("emu/Zelda.sav"), eeprom);
}

TEST_F(CliLayout, WriteLaysTheSaveOutAndReadTakesItBack) {
    const Bytes eeprom = eepromSave();
    Bytes compact = saveLike(0x2000, 61);
    compact[0] = 'S';
    put("gba.srm", eeprom + saveLike(16, 62));  // with a clock trailer
    put("md.srm", compact);
    put("odd.srm", saveLike(1000, 63));
    const Result gba = run({"write", "--system", "gba", "gba.srm", "odd.srm"});
    EXPECT_EQ(gba.status, 1);
    EXPECT_EQ(gba.err,
              "quorvane-cli: gba.srm: laid out as the console keeps a GBA save: EEPROM, 8 KiB at 0x20000 in "
              "136 KiB of 0xFF; its 16-byte clock trailer removed\n"
              "quorvane-cli: odd.srm: 1000 bytes fits no GBA save (512 bytes, 8, 32, 64 or 128 KiB, or one of "
              "them with a 16-byte clock trailer); nothing written\n");
    EXPECT_EQ(get("gba.srm"), container(gbaBuffer(eeprom)));
    EXPECT_EQ(get("odd.srm"), saveLike(1000, 63));
    EXPECT_FALSE(exists("odd.srm.sav"));
    const Result back = run({"read", "--system", "gba", "gba.srm", "-"});
    EXPECT_EQ(back.out, eeprom);

    const Result md = run({"write", "--system", "genesis", "--genesis", "compact", "md.srm"});
    EXPECT_EQ(md.status, 0) << md.err;
    Bytes console(0x10000, '\xff');
    for (size_t i = 0; i < compact.size(); ++i)
        console[2 * i + 1] = compact[i];
    EXPECT_EQ(get("md.srm"), container(console));
    // Each style out, and the compact one sized as a cartridge's.
    const std::vector<std::pair<std::vector<std::string>, Bytes>> reads = {
        {{}, console},
        {{"--genesis", "odd"}, console},
        {{"--genesis", "compact", "--size", "8K", "--fill", "0xFF"}, compact},
        {{"--genesis", "doubled"}, [&] {
             Bytes d;
             for (size_t i = 1; i < console.size(); i += 2)
                 d += std::string(2, console[i]);
             return d;
         }()},
    };
    for (const auto& [extra, expected] : reads) {
        std::vector<std::string> args = {"read", "--system", "genesis"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"md.srm", "-"});
        const Result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected) << (extra.empty() ? "" : extra[1]);
    }
}

TEST_F(CliLayout, InfoNamesTheLayoutAndBlankMakesTheConsolesErasedSave) {
    put("Zelda.sav", container(gbaBuffer(eepromSave())));
    put("Other.sav", container(saveLike(0x2000, 64)));
    const Result text = run({"info", "Zelda.sav"});
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("; GBA save as the console keeps it: EEPROM, 8 KiB at 0x20000\n"), std::string::npos)
        << text.out;
    const Result json = run({"info", "--json", "Zelda.sav", "Other.sav"});
    EXPECT_NE(json.out.find("\"layout\":\"GBA save as the console keeps it: EEPROM, 8 KiB at 0x20000\""),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"layout\":null"), std::string::npos) << json.out;

    EXPECT_EQ(run({"blank", "--system", "gba", "gba.sav"}).status, 0);
    EXPECT_EQ(get("gba.sav"), container(Bytes(0x22000, '\xff')));
    EXPECT_EQ(run({"blank", "--system", "genesis", "md.sav"}).status, 0);
    EXPECT_EQ(get("md.sav"), container(Bytes(0x10000, '\xff')));
}

// ---- what is refused, and what is kept ------------------------------------------

using CliRules = Cli;

TEST_F(CliRules, RefusalsChangeNothingAndSayWhy) {
    put("prot.srm", "protected save");
    ASSERT_EQ(chmod(at("prot.srm").c_str(), 0444), 0);
    put("theirs.srm", "plain");
    put("theirs.srm.sav", "a file of the user's");
    put("box.srm", container("boxed"));
    const auto before = treeOf(root);
    const Result r = run({"write", "prot.srm", "theirs.srm", "box.srm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "quorvane-cli: prot.srm: write-protected; nothing done\n"
              "quorvane-cli: theirs.srm: theirs.srm.sav is in the way (a file that is not an unfinished "
              "conversion of this save); move or rename it\n"
              "quorvane-cli: box.srm: already a Retron 5 container\n");
    EXPECT_EQ(get("prot.srm"), "protected save");
    EXPECT_EQ(get("theirs.srm"), "plain");
    EXPECT_EQ(get("theirs.srm.sav"), "a file of the user's");
    EXPECT_EQ(get("box.srm"), container("boxed"));
    EXPECT_EQ(treeOf(root), before);
}

TEST_F(CliRules, AConversionKeepsThePermissionsAndAnEarlierAttemptDoesNotBlockIt) {
    const Bytes plain = saveLike(20000, 40);
    put("save.srm", plain);
    ASSERT_EQ(chmod(at("save.srm").c_str(), 0600), 0);
    // What an interrupted conversion leaves: the header of this very save, its payload cut short.
    put("save.srm.sav", container(plain).substr(0, 100));
    const Result r = run({"write", "save.srm"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(get("save.srm"), container(plain));
    EXPECT_FALSE(exists("save.srm.sav"));
    struct stat st;
    ASSERT_EQ(stat(at("save.srm").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(CliRules, AReadFromTheWorkFileIsSaidInOneLine) {
    put("game.srm.sav", container("recovered"));
    Result r = run({"read", "game.srm", "out.srm"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "quorvane-cli: game.srm: read from game.srm.sav, which a conversion that did not "
                     "finish left beside it\n");
    EXPECT_EQ(get("out.srm"), "recovered");
    r = run({"read", "game.srm", "-"});
    EXPECT_EQ(r.out, "recovered");
    EXPECT_EQ(lines(r.err), 1u) << r.err;
}

// A header announcing 2 GiB is answered from the file's size, under any
// memory limit, and the answer names the file.
TEST_F(CliRules, InfoOfAHugeAnnouncementNamesTheFile) {
    Bytes huge(34, '\0');
    huge.replace(0, 4, "RTN5");
    putLe(huge, 4, 1, 2);
    putLe(huge, 6, 1, 2);
    putLe(huge, 8, 0x7FFFFFFF, 4);
    putLe(huge, 12, 10, 4);
    putLe(huge, 16, 24, 4);
    put("huge.srm", huge);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer maps its shadow at start and cannot start under an
    // address-space limit; its own allocation limit stands in for it.
    const Result r = run({"info", "huge.srm"},
                         {"ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=512:detect_leaks=0"});
#else
    const Result r = run({"info", "huge.srm"}, {}, RLIM_INFINITY, {}, [] {
        const rlimit limit{rlim_t{512} << 20, rlim_t{512} << 20};
        setrlimit(RLIMIT_AS, &limit);
    });
#endif
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("quorvane-cli: huge.srm: not a Retron 5 container or damaged; version 1, compressed, "
                          "unpacked 2147483647", 0), 0u) << r.err;
    EXPECT_EQ(lines(r.err), 1u);
    EXPECT_EQ(r.out, "");
}

// A damaged header of a file of 2 MB that announces 2,000,000,000 bytes: a
// read to standard output, which holds the bytes until their CRC-32 is
// checked, takes memory as the data gives bytes, not as the header says.
TEST_F(CliRules, AReadToStandardOutputTakesMemoryAsTheDataComes) {
    std::mt19937 rng(3);
    Bytes plain(2100000, '\0');
    for (char& b : plain)
        b = static_cast<char>(rng());
    uLongf length = compressBound(static_cast<uLong>(plain.size()));
    Bytes payload(length, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(&payload[0]), &length, reinterpret_cast<const Bytef*>(plain.data()),
                        static_cast<uLong>(plain.size()), Z_DEFAULT_COMPRESSION),
              Z_OK);
    payload.resize(length);
    Bytes box(24, '\0');
    box.replace(0, 4, "RTN5");
    putLe(box, 4, 1, 2);
    putLe(box, 6, 1, 2);
    putLe(box, 8, 2000000000, 4);
    putLe(box, 12, static_cast<uint32_t>(payload.size()), 4);
    putLe(box, 16, 24, 4);
    putLe(box, 20, crcOf(plain), 4);
    put("damaged.srm", box + payload);
#if defined(__SANITIZE_ADDRESS__)
    const Result r = run({"read", "damaged.srm", "-"},
                         {"ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=512:detect_leaks=0"});
#else
    const Result r = run({"read", "damaged.srm", "-"}, {}, RLIM_INFINITY, {}, [] {
        const rlimit limit{rlim_t{512} << 20, rlim_t{512} << 20};
        setrlimit(RLIMIT_AS, &limit);
    });
#endif
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quorvane-cli: damaged.srm: not a Retron 5 container or damaged\n");
    EXPECT_EQ(r.out, "") << "bytes given out before their CRC-32 was checked";
}

// Past a file-size limit the program is not killed half-way: it says so and
// leaves neither a work file nor a temporary; a temporary a killed read left
// is never taken for a save.
TEST_F(CliRules, AFileSizeLimitIsAFailureNotACrash) {
    const Bytes plain = saveLike(100000, 42);
    put("save.srm", plain);
    put("box.srm", container(plain, false));
    const auto limited = [] {
        const rlimit limit{4096, 4096};
        signal(SIGXFSZ, SIG_DFL);
        setrlimit(RLIMIT_FSIZE, &limit);
    };
    Result r = run({"write", "save.srm"}, {}, RLIM_INFINITY, {}, limited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quorvane-cli: save.srm: cannot write its work file save.srm.sav (File too large); "
                     "save.srm is unchanged\n");
    r = run({"read", "box.srm", "out.srm"}, {}, RLIM_INFINITY, {}, limited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quorvane-cli: box.srm: cannot write out.srm (File too large); out.srm is unchanged\n");
    EXPECT_EQ(treeOf(root), (std::vector<std::string>{"box.srm", "save.srm"}));
    EXPECT_TRUE(get("save.srm") == plain);

    put("card/.quorvane-abcdefghij.tmp", plain);
    r = run({"-v", "write", "-r", "card"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "quorvane-cli: card/.quorvane-abcdefghij.tmp: temporary of a read that was stopped, left out\n");
    EXPECT_TRUE(get("card/.quorvane-abcdefghij.tmp") == plain);
}

// Interrupted at the moment its temporary appears beside the output, a read
// still leaves the output whole and nothing else.
TEST_F(CliRules, AnInterruptedSingleReadLeavesNoTemporary) {
    const Bytes plain = saveLike(64u << 20, 41);
    put("big.srm", container(plain, false));
    fs::create_directory(at("out"));
    const std::string program = cli;
    const std::string big = at("big.srm");
    const std::string out = at("out/plain.bin");

    // Interrupted at moments from its start to its end: the read finishes
    // or stops, and either way leaves the whole save or nothing.
    int caught = 0;
    for (const useconds_t delay : {1000u, 5000u, 15000u, 40000u, 100000u}) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execl(program.c_str(), program.c_str(), "read", big.c_str(), out.c_str(), nullptr);
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        usleep(delay);
        if (waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGINT);
            ++caught;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) ? WEXITSTATUS(status) == 0 : WTERMSIG(status) == SIGINT) << status;
        const std::vector<std::string> left = treeOf(at("out"));
        EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"plain.bin"}) << "after " << delay << " us";
        if (!left.empty())
            EXPECT_TRUE(get("out/plain.bin") == plain) << "the output is not the whole save";
        fs::remove(out);
    }
    EXPECT_GT(caught, 0) << "every read ended before its interrupt: the interrupt proved nothing";
}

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
        {"t/.quorvane-abcdefghij.tmp", Row::file, "", "temporary of a read that was stopped, left out"},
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

}  // namespace

// ---- standard streams ----------------------------------------------------------

namespace {

using CliStreams = Cli;

TEST_F(CliStreams, AClosedStandardDescriptorTakesNoFileOfTheWork) {
    // Skipped containers put lines on stderr while the other thread has a
    // large save's work file open, which would swallow them were it given
    // the closed number; reads have temporaries open likewise.
    const int saves = 4, boxes = 8;
    std::vector<Bytes> plain, inner, boxed;
    for (int i = 0; i < saves - 1; ++i)
        plain.push_back(saveLike(30000 + static_cast<size_t>(i) * 5001, 100u + static_cast<unsigned>(i)));
    // slow to compress: random bytes
    std::mt19937 rng(7);
    Bytes big(4000000, '\0');
    for (char& b : big)
        b = static_cast<char>(rng());
    plain.push_back(big);
    for (int i = 0; i < boxes; ++i) {
        inner.push_back(saveLike(i == 3 ? 3000000 : 20000 + static_cast<size_t>(i) * 3001, 200u + static_cast<unsigned>(i)));
        boxed.push_back(container(inner.back()));
    }
    enum class Form { writeBatch, readBatch, readDash };
    struct Case {
        int fd;
        Form form;
        const char* what;
    };
    std::vector<Case> cases;
    for (int fd = 0; fd <= 2; ++fd) {
        cases.push_back({fd, Form::writeBatch, "write -j 2"});
        cases.push_back({fd, Form::readBatch, "read -j 2 -o"});
        cases.push_back({fd, Form::readDash, "read C -"});
    }
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        const std::string what = std::string(c.what) + " with descriptor " + std::to_string(c.fd) + " closed";
        for (int i = 0; i < saves; ++i)
            put("a/m" + std::to_string(i), plain[static_cast<size_t>(i)]);
        for (int i = 0; i < boxes; ++i) {
            put("b/c" + std::to_string(i), boxed[static_cast<size_t>(i)]);
            put("out/c" + std::to_string(i), "an older output");
        }
        std::vector<std::string> args;
        if (c.form == Form::writeBatch) {
            args = {"write", "-j", "2", "b/c0", "b/c1", "b/c2", "a/m0", "a/m1", "a/m2", "a/m3",
                    "b/c3", "b/c4", "b/c5", "b/c6", "b/c7"};
        } else if (c.form == Form::readBatch) {
            args = {"-v", "read", "-f", "-j", "2", "-o", "out"};
            for (int i = 0; i < boxes; ++i)
                args.push_back("b/c" + std::to_string(i));
        } else {
            args = {"read", "b/c3", "-"};
        }
        const int fd = c.fd;
        const Result r = run(args, {}, RLIM_INFINITY, {}, [fd] { close(fd); });
        for (int i = 0; i < saves; ++i) {
            const size_t k = static_cast<size_t>(i);
            EXPECT_TRUE(get("a/m" + std::to_string(i)) == (c.form == Form::writeBatch ? container(plain[k]) : plain[k]))
                << what << ": a/m" << i << " is not what it should be";
        }
        for (int i = 0; i < boxes; ++i) {
            const size_t k = static_cast<size_t>(i);
            EXPECT_TRUE(get("b/c" + std::to_string(i)) == boxed[k]) << what << ": b/c" << i << " changed";
            EXPECT_TRUE(get("out/c" + std::to_string(i)) ==
                        (c.form == Form::readBatch ? inner[k] : Bytes("an older output")))
                << what << ": out/c" << i;
        }
        EXPECT_EQ(treeOf(at("a")).size() + treeOf(at("b")).size() + treeOf(at("out")).size(),
                  static_cast<size_t>(saves + 2 * boxes))
            << what << ": nothing left beside the files";
        if (c.form == Form::readDash && c.fd == 1) {
            // Standard output that is not there is a failure, never bytes sent nowhere.
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_EQ(r.err, "quorvane-cli: b/c3: cannot write standard output (" + std::string(std::strerror(EBADF)) +
                                 ")\n")
                << what;
        } else {
            EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
            if (c.form == Form::readDash)
                EXPECT_TRUE(r.out == inner[3]) << what << ": standard output";
        }
        if (c.fd != 2 && c.form != Form::readDash)
            EXPECT_EQ(lines(r.err), static_cast<size_t>(boxes)) << what << "\n" << r.err;
    }
}

// "-" is standard input for read and info; standard output takes no binary
// bytes while it is a terminal, unless forced.
TEST_F(CliStreams, DashReadsStandardInputAndATerminalGetsNoBinary) {
    const Bytes plain = saveLike(20000, 70);
    put("box.rtn", container(plain));
    const std::string box = at("box.rtn");
    auto fromBox = [box] {
        const int fd = open(box.c_str(), O_RDONLY);
        dup2(fd, 0);
        close(fd);
    };
    struct Case {
        std::vector<std::string> args;
        int status;
        Bytes out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"read", "-", "out.srm"}, 0, "", ""},
        {{"read", "-", "-"}, 0, plain, ""},
        {{"-v", "read", "-", "-"}, 0, plain, "quorvane-cli: standard input: read into -\n"},
        {{"info", "-"}, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 2] + " " + c.args.back());
        const Result r = run(c.args, {}, RLIM_INFINITY, {}, fromBox);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        if (c.args[0] == "info")
            EXPECT_EQ(r.out.rfind("standard input: version 1, compressed, unpacked 20000", 0), 0u) << r.out;
        else
            EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(get("out.srm"), plain);
    // Nothing on standard input: not a container.
    const Result empty = run({"read", "-", "empty.srm"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "quorvane-cli: standard input: not a Retron 5 container (shorter than its 24-byte header)\n");
    EXPECT_FALSE(exists("empty.srm"));

    // A terminal as standard output.
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    auto toTerminal = [slave] { dup2(slave, 1); };
    const Result refused = run({"read", "box.rtn", "-"}, {}, RLIM_INFINITY, {}, toTerminal);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "quorvane-cli: box.rtn: not written to a terminal: standard output is one (--force writes it there)\n");
    put("tiny.rtn", container("hi"));  // what the terminal's buffer holds with no one reading
    const Result forced = run({"read", "-f", "tiny.rtn", "-"}, {}, RLIM_INFINITY, {}, toTerminal);
    EXPECT_EQ(forced.status, 0) << forced.err;
    close(slave);
    close(master);
}

TEST_F(CliStreams, OutputThatCannotBeWrittenIsAFailure) {
    put("box.rtn", container(saveLike(5000, 3)));
    struct Where {
        const char* what;
        int error;
        std::function<void()> make;  // in the child, on descriptor 1
    };
    const std::vector<Where> wheres = {
        {"standard output closed", EBADF, [] { close(1); }},
        {"standard output on /dev/full", ENOSPC,
         [] {
             const int full = open("/dev/full", O_WRONLY);
             if (full < 0 || dup2(full, 1) != 1)
                 _exit(124);
         }},
    };
    const std::vector<std::vector<std::string>> commands = {
        {"info", "box.rtn"}, {"info", "--json", "box.rtn"}, {"--help"}, {"--version"}};
    for (const Where& w : wheres) {
        for (const auto& args : commands) {
            std::string what = std::string(w.what) + ":";
            for (const std::string& a : args)
                what += " " + a;
            const Result r = run(args, {}, RLIM_INFINITY, {}, w.make);
            if (r.status == 124)
                GTEST_SKIP() << "no /dev/full here";
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_EQ(r.err, "quorvane-cli: cannot write standard output (" + std::string(std::strerror(w.error)) + ")\n")
                << what;
        }
    }
    EXPECT_EQ(treeOf(root), std::vector<std::string>{"box.rtn"});
}

TEST_F(CliStreams, NamesReachTheTerminalEscapedAndJsonExact) {
    struct Name {
        std::string raw;
        std::string shown;
    };
    const std::vector<Name> names = {
        {"esc\x1b[2Jclear.srm", "esc\\x1b[2Jclear.srm"},
        {"two\nquorvane-cli: forged.srm", "two\\nquorvane-cli: forged.srm"},
        {"tab\tand\rreturn.srm", "tab\\tand\\rreturn.srm"},
        {"csi\xc2\x9b" "2J.srm", "csi\\xc2\\x9b2J.srm"},
        {"bell\x07" "del\x7f" ".srm", "bell\\x07del\\x7f.srm"},
        {"Pok\xc3\xa9mon.srm", "Pok\xc3\xa9mon.srm"},  // UTF-8 stays as it is
    };
    const Bytes plain = saveLike(3000, 5);
    for (const Name& n : names) {
        TearDown();
        SetUp();
        SCOPED_TRACE(n.shown);
        put(n.raw, plain);
        Result r = run({"-v", "write", n.raw});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "quorvane-cli: " + n.shown + ": written, compressed\n");

        r = run({"info", n.raw});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.substr(0, n.shown.size() + 2), n.shown + ": ");
        EXPECT_EQ(lines(r.out), 1u);

        r = run({"info", "--json", n.raw});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(nlohmann::json::parse(r.out, nullptr, false).value("file", std::string()), n.raw);

        r = run({"write", n.raw});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "quorvane-cli: " + n.shown + ": already a Retron 5 container\n");
    }
}

}  // namespace

// ---- shared folders --------------------------------------------------------------

namespace {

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

// ---- the console's card ------------------------------------------------------

// A FAT image, as on the console's SD card, mounted at card/ through FUSE:
// no modes, owners or extended attributes, names matched whatever their case.
class CliOnCard : public Cli {
protected:
    void SetUp() override {
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "mounting a FAT image through FUSE needs root and /dev/fuse";
        Cli::SetUp();
        image = side + "/card.img";
        ASSERT_EQ(shell("mkfs.vfat -C " + image + " " + std::to_string(kCardKiB) + " >/dev/null"), 0)
            << "mkfs.vfat (dosfstools) makes the card";
        fs::create_directory(at("card"));
        ASSERT_EQ(shell("fusefat -o rw+ " + image + " " + at("card") + " >/dev/null 2>&1"), 0)
            << "fusefat mounts the card";
        mounted = true;
    }
    void TearDown() override {
        if (mounted)
            EXPECT_EQ(shell("umount " + at("card")), 0);
        mounted = false;
        Cli::TearDown();
    }
    static int shell(const std::string& command) {
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // What the program reads out of the container `rel`.
    Bytes unwrapped(const std::string& rel) {
        const Result r = run({"read", "-f", rel, "unwrapped"});
        EXPECT_EQ(r.status, 0) << r.err;
        return get("unwrapped");
    }
    static constexpr int kCardKiB = 2048;
    std::string image;
    bool mounted = false;
};

TEST_F(CliOnCard, SavesAreWrittenReadAndWalkedThere) {
    // Small saves pack into less than one cluster, where this FAT loses a
    // rewrite of a file's start; the rest span several.
    const Bytes zelda = saveLike(32768, 51), mario = saveLike(8192, 52), metroid = saveLike(65536, 53);
    const Bytes blank(8192, '\xff');
    put("card/Zelda.srm", zelda);
    put("card/GBA/Mario.sav", mario);
    put("card/GBA/Blank.sav", blank);
    put("Metroid.srm", metroid);

    Result r = run({"write", "card/Zelda.srm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(unwrapped("card/Zelda.srm") == zelda);
    r = run({"write", "-r", "card/GBA"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(unwrapped("card/GBA/Mario.sav") == mario);
    EXPECT_TRUE(unwrapped("card/GBA/Blank.sav") == blank);
    r = run({"write", "-o", "card/new", "Metroid.srm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(unwrapped("card/new/Metroid.srm") == metroid);

    r = run({"read", "-r", "-o", "back", "card"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(get("back/Zelda.srm") == zelda);
    EXPECT_TRUE(get("back/Mario.sav") == mario);
    EXPECT_TRUE(get("back/Metroid.srm") == metroid);
    r = run({"read", "card/Zelda.srm", "card/Zelda.plain"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(get("card/Zelda.plain") == zelda);
    EXPECT_EQ(treeOf(at("card")), (std::vector<std::string>{"GBA", "GBA/Blank.sav", "GBA/Mario.sav", "Zelda.plain",
                                                             "Zelda.srm", "new", "new/Metroid.srm"}))
        << "no work file or temporary stays behind";
}

TEST_F(CliOnCard, NamesThatDifferOnlyInCaseAreOneFileThere) {
    const Bytes first = saveLike(4096, 61), second = saveLike(5000, 62);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool containers;  // the inputs are containers, read out to the card
    };
    const std::vector<Case> cases = {
        {"read, replacing what is there", {"read", "-f", "-o", "card/out"}, true},
        {"read, keeping what is there", {"read", "-o", "card/out"}, true},
        {"write into a folder, replacing", {"write", "-f", "-o", "card/out"}, false},
        {"write into a folder, keeping", {"write", "-o", "card/out"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(at("card/out"));
        put("a/Zelda.srm", c.containers ? container(first) : first);
        put("b/ZELDA.SRM", c.containers ? container(second) : second);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-v", "a/Zelda.srm", "b/ZELDA.SRM"});
        const Result r = run(args);
        EXPECT_EQ(r.status, 1) << r.err;
        // One of the two is in place, whole; the other is refused and said so.
        ASSERT_EQ(treeOf(at("card/out")).size(), 1u) << r.err;
        const bool firstWon = r.err.find("quorvane-cli: a/Zelda.srm: output") == std::string::npos;  // threads decide
        const std::string winner = firstWon ? "a/Zelda.srm" : "b/ZELDA.SRM";
        const std::string loser = firstWon ? "b/ZELDA.SRM" : "a/Zelda.srm";
        const std::string out = "card/out/" + fs::path(winner).filename().string();
        EXPECT_TRUE((c.containers ? get(out) : unwrapped(out)) == (firstWon ? first : second)) << r.err;
        EXPECT_NE(r.err.find("quorvane-cli: " + loser + ": output card/out/" + fs::path(loser).filename().string() +
                             " is " + out + ", just made for " + winner +
                             " (its folder does not tell upper from lower case); nothing written\n"),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(CliOnCard, AFullCardLosesNothing) {
    Bytes noisy(300000, '\0');
    std::mt19937 rng(72);
    for (char& b : noisy)
        b = static_cast<char>(rng());
    put("card/Zelda.srm", noisy);
    put("Metroid.rtn", container(noisy));
    // Room for less than a container of either.
    put("card/filler", Bytes(static_cast<size_t>(kCardKiB - 60) * 1024 - noisy.size(), 'x'));

    Result r = run({"write", "card/Zelda.srm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("card/Zelda.srm is unchanged"), std::string::npos) << r.err;
    EXPECT_TRUE(get("card/Zelda.srm") == noisy);
    r = run({"read", "Metroid.rtn", "card/Metroid.srm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("card/Metroid.srm is unchanged"), std::string::npos) << r.err;
    EXPECT_EQ(treeOf(at("card")), (std::vector<std::string>{"Zelda.srm", "filler"}))
        << "a work file or temporary stayed behind";

    fs::remove(at("card/filler"));
    r = run({"write", "card/Zelda.srm"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(unwrapped("card/Zelda.srm") == noisy);
}

}  // namespace
