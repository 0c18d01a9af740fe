// quorvane-cli's standard streams: closed, a terminal, unwritable, and the names it prints.

#include <pty.h>

#include <nlohmann/json.hpp>

#include "cli_test_support.h"

namespace {

using namespace clitest;

using CliStreams = Cli;

// Nine runs, each of three commands with descriptor 0, 1 or 2 closed in the child. An open takes
// the lowest free number, so a file opened after descriptor 2 is closed could become 2 and receive
// the messages meant for stderr. Every file is compared afterwards, which is where such stray
// bytes would show.
TEST_F(CliStreams, AClosedStandardDescriptorTakesNoFileOfTheWork) {
    // Skipped containers put lines on stderr while the other thread has a
    // large save's work file open, which would swallow them were it given
    // the closed number; reads have temporaries open likewise.
    const int saves = 4, boxes = 8;
    std::vector<Bytes> plain, inner, boxed;
    // Three saves of 30000, 35001 and 40002 bytes; the random one added below is the fourth, a/m3.
    for (int i = 0; i < saves - 1; ++i)
        plain.push_back(saveLike(30000 + static_cast<size_t>(i) * 5001, 100u + static_cast<unsigned>(i)));
    // slow to compress: random bytes
    std::mt19937 rng(7);
    // The generator's seed is fixed, so each run of the test gets the same bytes.
    Bytes big(4000000, '\0');
    for (char& b : big)
        b = static_cast<char>(rng());
    plain.push_back(big);
    for (int i = 0; i < boxes; ++i) {
        // Box 3 holds 3000000 bytes and the others 20000 to 41007. inner and boxed share their
        // index, so inner[i] is what reading b/ci must give.
        inner.push_back(saveLike(i == 3 ? 3000000 : 20000 + static_cast<size_t>(i) * 3001, 200u + static_cast<unsigned>(i)));
        boxed.push_back(container(inner.back()));
    }
    // The form decides the arguments and also which files may change: the saves for writeBatch,
    // the outputs for readBatch, none for readDash.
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
        // gtest calls these once around the whole test; calling them here restarts the fixture for
        // each case.
        TearDown();
        SetUp();
        const std::string what = std::string(c.what) + " with descriptor " + std::to_string(c.fd) + " closed";
        for (int i = 0; i < saves; ++i)
            put("a/m" + std::to_string(i), plain[static_cast<size_t>(i)]);
        for (int i = 0; i < boxes; ++i) {
            put("b/c" + std::to_string(i), boxed[static_cast<size_t>(i)]);
            // Only readBatch, which passes -f, may replace these older outputs; in the other forms
            // they must survive.
            put("out/c" + std::to_string(i), "an older output");
        }
        std::vector<std::string> args;
        if (c.form == Form::writeBatch) {
            // Containers stand before and after the saves, so their skip messages can come while
            // a/m3, the slow one, is being written by the other thread.
            args = {"write", "-j", "2", "b/c0", "b/c1", "b/c2", "a/m0", "a/m1", "a/m2", "a/m3",
                    "b/c3", "b/c4", "b/c5", "b/c6", "b/c7"};
        } else if (c.form == Form::readBatch) {
            // Without -v a successful read has nothing to say, and there would be no stderr lines
            // to go astray. The outputs exist already, hence -f.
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
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary
            // data. Only the write form turns the saves into containers.
            EXPECT_TRUE(get("a/m" + std::to_string(i)) == (c.form == Form::writeBatch ? container(plain[k]) : plain[k]))
                << what << ": a/m" << i << " is not what it should be";
        }
        for (int i = 0; i < boxes; ++i) {
            const size_t k = static_cast<size_t>(i);
            // No form may alter the containers: write skips them and read only takes them as
            // input.
            EXPECT_TRUE(get("b/c" + std::to_string(i)) == boxed[k]) << what << ": b/c" << i << " changed";
            EXPECT_TRUE(get("out/c" + std::to_string(i)) ==
                        (c.form == Form::readBatch ? inner[k] : Bytes("an older output")))
                << what << ": out/c" << i;
        }
        // 4 saves, 8 containers and 8 outputs make 20 names; a work file or temporary left behind
        // would raise the count.
        EXPECT_EQ(treeOf(at("a")).size() + treeOf(at("b")).size() + treeOf(at("out")).size(),
                  static_cast<size_t>(saves + 2 * boxes))
            << what << ": nothing left beside the files";
        if (c.form == Form::readDash && c.fd == 1) {
            // Standard output that is not there is a failure, never bytes sent nowhere.
            EXPECT_EQ(r.status, 1) << what;
            // EBADF is the error of a write to a closed descriptor, so the message has to carry
            // the system's own reason.
            EXPECT_EQ(r.err, "quorvane-cli: b/c3: cannot write standard output (" + std::string(std::strerror(EBADF)) +
                                 ")\n")
                << what;
        } else {
            // A missing descriptor that the command does not need for its result is no failure.
            EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
            if (c.form == Form::readDash)
                EXPECT_TRUE(r.out == inner[3]) << what << ": standard output";
        }
        // One line for each of the eight containers: skip messages for write, -v reports for read.
        // With descriptor 2 closed no line can arrive, and read to standard output prints none.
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
    // Runs in the child and puts the container on descriptor 0, then closes the spare number. The
    // path is captured as a copy.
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
    // In messages the input is called standard input, while the output keeps its name "-".
    const std::vector<Case> cases = {
        {{"read", "-", "out.srm"}, 0, "", ""},
        {{"read", "-", "-"}, 0, plain, ""},
        {{"-v", "read", "-", "-"}, 0, plain, "quorvane-cli: standard input: read into -\n"},
        {{"info", "-"}, 0, "", ""},
    };
    for (const Case& c : cases) {
        // Each case has at least two arguments, so size() - 2 stays in range.
        SCOPED_TRACE(c.args[c.args.size() - 2] + " " + c.args.back());
        const Result r = run(c.args, {}, RLIM_INFINITY, {}, fromBox);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        // info is checked by the start of its line only; its case's empty out is not compared.
        if (c.args[0] == "info")
            EXPECT_EQ(r.out.rfind("standard input: version 1, compressed, unpacked 20000", 0), 0u) << r.out;
        else
            EXPECT_EQ(r.out, c.out);
    }
    // Written by the first case; the later ones had no file as output.
    EXPECT_EQ(get("out.srm"), plain);
    // Nothing on standard input: not a container.
    const Result empty = run({"read", "-", "empty.srm"});
    // No input at all is a failure of the same kind as a short file, and the output must not be
    // created.
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "quorvane-cli: standard input: not a Retron 5 container (shorter than its 24-byte header)\n");
    EXPECT_FALSE(exists("empty.srm"));

    // A terminal as standard output.
    int master = -1;
    int slave = -1;
    // The child gets the slave end as descriptor 1, so its standard output really is a terminal.
    // The master stays open until both runs are over, since writes to a slave without a master
    // fail.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    auto toTerminal = [slave] { dup2(slave, 1); };
    const Result refused = run({"read", "box.rtn", "-"}, {}, RLIM_INFINITY, {}, toTerminal);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "quorvane-cli: box.rtn: not written to a terminal: standard output is one (--force writes it there)\n");
    put("tiny.rtn", container("hi"));  // what the terminal's buffer holds with no one reading
    const Result forced = run({"read", "-f", "tiny.rtn", "-"}, {}, RLIM_INFINITY, {}, toTerminal);
    // Only the status is checked, because the bytes went to the terminal and not into r.out.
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
             // /dev/full opens normally and fails each write with ENOSPC, so the error appears
             // only when output is written.
             const int full = open("/dev/full", O_WRONLY);
             // Status 124 carries a failed setup out of the child; the loop below turns it into a
             // skip.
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
            // The skip leaves the whole test, but the closed-descriptor cases come first and have
            // been checked by then.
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
    // Some literals are split because a hex escape takes every hex digit that follows: unsplit,
    // \x9b would swallow the 2 and \x07 the "de" of "del". The bytes c2 9b are the UTF-8 form of a
    // control character, so they are escaped, unlike the letter c3 a9.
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
        // The whole of stderr is compared, so a line break in a name cannot pass for a second
        // message.
        EXPECT_EQ(r.err, "quorvane-cli: " + n.shown + ": written, compressed\n");

        r = run({"info", n.raw});
        EXPECT_EQ(r.status, 0);
        // The two extra characters are the ": " after the name.
        EXPECT_EQ(r.out.substr(0, n.shown.size() + 2), n.shown + ": ");
        EXPECT_EQ(lines(r.out), 1u);

        r = run({"info", "--json", n.raw});
        EXPECT_EQ(r.status, 0);
        // Parsing undoes JSON's own escapes, so the field must give back the raw name, not the
        // shown one.
        EXPECT_EQ(nlohmann::json::parse(r.out, nullptr, false).value("file", std::string()), n.raw);

        // The file is a container since the first write, so this one takes the skip message's
        // path.
        r = run({"write", n.raw});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "quorvane-cli: " + n.shown + ": already a Retron 5 container\n");
    }
}

}  // namespace
