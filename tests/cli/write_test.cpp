// quorvane-cli write: plain saves into containers, in place or into a folder.

#include <map>

#include "cli_test_support.h"

namespace {

using namespace clitest;

using CliWrite = Cli;

// Four saves go through one run, and each must end as exactly the bytes that container() builds
// for it with compression on. Success prints nothing on either stream.
TEST_F(CliWrite, EachPlainFileBecomesTheWindowsContainerSilently) {
    // The sizes run from a single byte to 128 KiB. The noise ends in a zero byte, a line break and
    // 0x1a, which text handling would spoil; the length 4 is given because the literal starts with
    // a zero byte and would otherwise count as empty.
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
    // The saves are converted in place, so the number of names must not change.
    EXPECT_EQ(treeOf(root).size(), plain.size()) << "no work file left behind";
}

// --stored is checked against container() with compression off, and -v by its one line for each
// converted file.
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
    // A single file gives a single line, which shows that -v was heeded although it came last.
    EXPECT_EQ(lines(run({"write", "c.srm", "-v"}).err), 1u);
}

// A container given to write is normally left alone, which makes it harmless to run write twice
// over the same files. --force drops that check and wraps the container as if it were a plain
// save.
TEST_F(CliWrite, ContainersAreSkippedUnlessForced) {
    const Bytes wrapped = container("precious save");
    put("done.srm", wrapped);
    put("new.srm", "fresh");

    Result r = run({"write", "done.srm", "new.srm"});
    // A skip is reported but is no failure.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_EQ(r.err, "quorvane-cli: done.srm: already a Retron 5 container\n");
    EXPECT_EQ(get("done.srm"), wrapped);
    EXPECT_EQ(get("new.srm"), container("fresh"));

    r = run({"write", "--force", "done.srm"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The result is a container within a container, so it takes two reads to get back to the save.
    EXPECT_EQ(get("done.srm"), container(wrapped));
}

TEST_F(CliWrite, QuietSaysOnlyTheFailures) {
    const Bytes wrapped = container("precious save");
    put("done.srm", wrapped);
    put("new.srm", "fresh");
    const Result r = run({"write", "-q", "done.srm", "new.srm", "gone.srm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quorvane-cli: gone.srm: cannot be read (No such file or directory)\n");
    EXPECT_EQ(get("done.srm"), wrapped);
    EXPECT_EQ(get("new.srm"), container("fresh"));
}

TEST_F(CliWrite, ADamagedContainerIsRefusedNotBuried) {
    Bytes damaged = container(saveLike(5000, 5));
    // XOR with a nonzero value changes the byte whatever it was, so the damage is certain.
    damaged[damaged.size() / 2] ^= 0x5A;
    Bytes future = container("later");
    // Puts 2 in the version field at offset 4, which the expected message below names as
    // unsupported.
    putLe(future, 4, 2, 2);
    put("damaged.srm", damaged);
    put("future.srm", future);
    // Four bytes that start like a container, where the header alone takes 24. It must be refused
    // as well, not wrapped as a plain save.
    put("RTN5-short", "RTN5");

    Result r = run({"write", "damaged.srm", "future.srm", "RTN5-short"});
    EXPECT_EQ(r.status, 1);
    // One line for each refused file; the text of the third is not checked, only that it is there.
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
    // Forced, the damaged bytes are wrapped as they stand, so reading the result gives back the
    // same damaged file.
    EXPECT_EQ(get("damaged.srm"), container(damaged));
}

TEST_F(CliWrite, EachFailureIsOneLineAndTheRestStillConverts) {
    struct Case {
        const char* name;
        // A flat list of pairs: {"game", "plain", "game.sav", "another save"} makes two files. A
        // name without contents at the end would be ignored.
        std::vector<std::string> setUp;  // files to create: name, then contents
        const char* expected;            // the line on stderr
    };
    // The last case depends on the work file's name, which is the save's name with .sav added:
    // game needs game.sav, and a foreign file has that name.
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
        // Testing i + 1 against the size keeps the empty list of the first case out of the loop
        // without subtracting from an unsigned zero.
        for (size_t i = 0; i + 1 < c.setUp.size(); i += 2)
            put(c.setUp[i], c.setUp[i + 1]);
        put("good.srm", "good");
        // Taken before the run. good.srm is converted in place, so the same names must be there
        // afterwards, with no work file added.
        const auto before = treeOf(root);

        // The failing name comes first, so good.srm is converted only if the run goes on after a
        // failure.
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
    // The save must give a container larger than 4096 bytes even when compressed; a smaller one
    // would fit under the limit and the write would succeed.
    put("save.srm", saveLike(100000, 14));
    // the work file cannot grow past 4 KiB, even for root
    const Result r = run({"write", "save.srm"}, {}, 4096);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quorvane-cli: save.srm: cannot write its work file save.srm.sav (File too large); "
                     "save.srm is unchanged\n");
    // The plain file can still be whole because the container is first written to the work file
    // beside it.
    EXPECT_EQ(get("save.srm"), saveLike(100000, 14));
    EXPECT_FALSE(exists("save.srm.sav")) << "a work file that failed is taken away";
}

TEST_F(CliWrite, OneFileNamedManyWaysIsWrappedOnce) {
    put("dir/save.srm", "only once");
    // A symbolic link's target is resolved from the folder that holds the link, here the root.
    ASSERT_EQ(symlink("dir/save.srm", at("link.srm").c_str()), 0);
    ASSERT_EQ(symlink("dir", at("dirlink").c_str()), 0);
    // A hard link is no link to follow but a second name for the same file, so comparing resolved
    // paths would not reveal it.
    ASSERT_EQ(link(at("dir/save.srm").c_str(), at("hard.srm").c_str()), 0);

    // Seven names for one file: the first is converted and the other six get a line each, even the
    // last, which repeats the first letter for letter.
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
    // Wrapped a second time, this would be a container within a container.
    EXPECT_EQ(get("dir/save.srm"), container("only once"));
    // The link must not have been replaced by a regular file.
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
    // The cases rest on what came before: info on dir/save.srm needs the container that the first
    // run made. A folder named twice, card and ./card, is walked once, so info prints one line in
    // all.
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
    // The name given first wins: b.srm was listed before a.srm, so the output is b.srm alone.
    EXPECT_EQ(treeOf(at("out")), std::vector<std::string>{"b.srm"});
    EXPECT_EQ(get("out/b.srm"), "linked container");
}

// A link named on the command line is followed, unlike one met in a walk, and it is the target
// that becomes the container.
TEST_F(CliWrite, ALinkIsFollowedAndStays) {
    put("real/save.srm", "through a link");
    ASSERT_EQ(symlink("real/save.srm", at("link.srm").c_str()), 0);
    const Result r = run({"write", "link.srm"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(at("link.srm")));
    EXPECT_EQ(get("real/save.srm"), container("through a link"));
    // No work file may stay beside the link either.
    EXPECT_FALSE(exists("link.srm.sav"));
}

TEST_F(CliWrite, RecursiveWalkLeavesLinksAndWorkFilesAlone) {
    put("card/a.srm", saveLike(9000, 6));
    put("card/sys/b.srm", saveLike(10000, 7));
    put("card/sys/deep/c.eep", "c");
    put("outside.srm", "not in the tree");
    // The target is given relative to card, so it leads out of the tree being walked.
    ASSERT_EQ(symlink("../outside.srm", at("card/link.srm").c_str()), 0);
    // an interrupted write: the old plain file and its complete work file
    put("card/w.srm", "old");
    // A complete container, but of other contents than w.srm. The walk must not take it as a save
    // of its own, and converting w.srm must not overwrite it, since it may be the only copy of the
    // newer data.
    put("card/w.srm.sav", container("new"));

    const Result r = run({"-v", "write", "-r", "card"});
    // w.srm is refused because its work file's name is taken; the three ordinary saves are
    // converted all the same.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(get("card/a.srm"), container(saveLike(9000, 6)));
    EXPECT_EQ(get("card/sys/b.srm"), container(saveLike(10000, 7)));
    EXPECT_EQ(get("card/sys/deep/c.eep"), container("c"));
    EXPECT_EQ(get("outside.srm"), "not in the tree");
    EXPECT_EQ(get("card/w.srm"), "old");
    // Both halves of the interrupted write are kept as they were.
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
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        }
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

}  // namespace
