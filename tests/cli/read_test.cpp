// quorvane-cli read: containers back into plain saves, to files, folders or standard output.

#include "cli_test_support.h"

namespace {

using namespace clitest;

using CliRead = Cli;

// Pins the one-input form, where the second name is the output file. The runs build on each other:
// what out.bin holds after one step decides whether the next needs --force, so reordering them
// changes the expected results.
TEST_F(CliRead, OneContainerToAFileAsTheWindowDoes) {
    const Bytes data = saveLike(70000, 8);
    put("save.srm", container(data));
    put("out.bin", "to be replaced");
    // An output that holds other bytes is kept, as gzip keeps one, unless -f.
    Result r = run({"read", "save.srm", "out.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quorvane-cli: save.srm: out.bin exists; --force replaces it\n");
    EXPECT_EQ(get("out.bin"), "to be replaced");
    // Success with -f is silent on both streams; only the -v run further down prints a note for a
    // successful read.
    r = run({"read", "-f", "save.srm", "out.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(get("out.bin"), data);
    EXPECT_EQ(get("save.srm"), container(data));
    // Holding these very bytes already, it is up to date.
    r = run({"-v", "read", "save.srm", "out.bin"});
    // No -f is given here, yet the status is 0: the refusal is for differing bytes, not for mere
    // existence. Without -v the note would not be expected, as the later up-to-date run shows only
    // by its status.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "quorvane-cli: save.srm: out.bin already up to date\n");
    // The listing is exact, so a temporary or work file left by any of the three runs would show
    // up as an extra name.
    EXPECT_EQ(treeOf(root), (std::vector<std::string>{"out.bin", "save.srm"}));

    // the work file an interrupted conversion left wins beside the plain save;
    // a container of other data, or one that does not read, is passed over
    put("plain.srm", "the plain save");
    // The work file's name is the whole input name plus .sav, so plain.srm pairs with
    // plain.srm.sav. The input itself is no container here, and the bytes come from the one beside
    // it.
    put("plain.srm.sav", container("the plain save"));
    EXPECT_EQ(run({"read", "-f", "plain.srm", "out.bin"}).status, 0);
    EXPECT_EQ(get("out.bin"), "the plain save");
    // This one reads well but unpacks to something other than what save.srm holds, so save.srm
    // itself must be used. The output still has the previous step's text, hence --force.
    put("save.srm.sav", container("somebody else's"));
    EXPECT_EQ(run({"read", "--force", "save.srm", "out.bin"}).status, 0);
    EXPECT_EQ(get("out.bin"), data);
    put("save.srm.sav", "half written");
    EXPECT_EQ(run({"read", "save.srm", "out.bin"}).status, 0);  // up to date
    EXPECT_EQ(get("out.bin"), data);
}

// Checks that standard output carries the save alone, with no newline translation and no message
// mixed in.
TEST_F(CliRead, DashIsStandardOutputByteForByte) {
    Bytes data = saveLike(50000, 9);
    // The length 7 is needed because the literal starts with a NUL: built from the pointer alone,
    // the string would be empty. CR, LF, 0x1A and 0xFF are bytes that a text-mode stream or a
    // character conversion could alter.
    data += Bytes("\0\r\n\x1a\xff\n\r", 7);
    put("save.srm", container(data, false));
    const Result r = run({"read", "save.srm", "-"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, data);
    // A file literally named "-" would appear in this listing if the dash were taken for a path.
    EXPECT_EQ(treeOf(root), std::vector<std::string>{"save.srm"});
}

// Each case spoils a container in one way and expects its own wording. Both destinations are
// tried, so a failure must neither touch an existing file nor let partial data out on standard
// output.
TEST_F(CliRead, EachFailureNamesTheFileAndTheStatus) {
    const Bytes good = container(saveLike(30000, 10));
    Bytes flipped = good;
    // Offset 40 lies past the 24-byte header, 16 bytes into the payload.
    flipped[40] ^= 0x01;
    Bytes crc = good;
    // Offset 20 is where the header stores the CRC-32. The payload still unpacks, so this case
    // alone gets the words about the CRC-32.
    crc[20] ^= 0x01;
    Bytes future = good;
    // Writes 7 as a two-byte little-endian number at offset 4, the version field, which is the
    // number the message repeats.
    putLe(future, 4, 7, 2);
    // The header stays whole and promises 10 bytes more than the file has; the 10-byte stub below
    // has not even a full header.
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
        // Writing this entry would create an empty file and so test another failure than a missing
        // one.
        if (std::string(c.name) != "missing.srm")
            put(c.name, c.contents);
        put("out.bin", "keep me");
        for (const std::string& dest : {std::string("out.bin"), std::string("-")}) {
            // out.bin exists and no -f is given, yet the expected message is about the input: a
            // bad container is reported ahead of the output being in the way.
            const Result r = run({"read", c.name, dest});
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_EQ(r.out, "") << c.name;
            EXPECT_EQ(r.err, std::string("quorvane-cli: ") + c.name + ": " + c.words + "\n");
            EXPECT_EQ(get("out.bin"), "keep me") << c.name;
        }
    }

    put("good.srm", good);
    // The one-file form does not create missing parent folders, unlike -o, which makes its folder
    // in the tests below.
    Result r = run({"read", "good.srm", "no/such/dir/out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quorvane-cli: good.srm: cannot write no/such/dir/out (No such file or directory); "
                     "no/such/dir/out is unchanged\n");
    fs::create_directory(at("adir"));
    // An existing folder as second name is refused and not taken as a place to put good.srm; that
    // needs -o.
    r = run({"read", "good.srm", "adir"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quorvane-cli: good.srm: adir is a folder; nothing written\n");
}

// Covers how output names are formed: kept as they are without --ext, otherwise with the last
// extension replaced.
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

    // Only the part from the last dot counts, so b.tar.gz becomes b.tar.srm. A leading dot starts
    // no extension, so .hidden gains one instead of losing its name. The dot in the --ext value is
    // optional, and an empty value strips the extension.
    const std::vector<std::pair<std::string, std::vector<std::string>>> renames = {
        {".srm", {".hidden.srm", "a.srm", "b.tar.srm", "plain.srm"}},
        {"srm", {".hidden.srm", "a.srm", "b.tar.srm", "plain.srm"}},
        {"", {".hidden", "a", "b.tar", "plain"}},
    };
    for (const auto& [ext, names] : renames) {
        // Names from the previous round would otherwise stay in the folder and break the exact
        // listing.
        fs::remove_all(at("out"));
        args = {"read", "--ext", ext, "-o", "out/"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        r = run(args);
        EXPECT_EQ(r.status, 0) << ext << r.err;
        EXPECT_EQ(treeOf(at("out")), names) << ext;
        // The lists are in sorted order, so index 0 is the output of .hidden (D) and index 1 that
        // of a.bin (A). This ties names to contents, which the listing cannot.
        EXPECT_EQ(get("out/" + names[0]), "D") << ext;
        EXPECT_EQ(get("out/" + names[1]), "A") << ext;
    }
}

// Two inputs aimed at one output are both refused, since letting either win would lose the other's
// data. Inputs with an output of their own still go through.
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
    // x.srm and x.bin differ until --ext turns both into x.sav, so the clash has to be looked for
    // on the final names.
    r = run({"read", "--ext", ".sav", "-o", "out", "a/x.srm", "c/x.bin", "c/y.srm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.err), 2u) << r.err;
    EXPECT_NE(r.err.find("a/x.srm: output name out/x.sav is shared with c/x.bin"), std::string::npos);
    EXPECT_EQ(treeOf(at("out")), std::vector<std::string>{"y.sav"});

    // a name in the folder that leads to another input would destroy it
    fs::remove_all(at("out"));
    fs::create_directory(at("out"));
    // The link target is relative to out/, so out/z.srm leads to a/x.srm. The two output names,
    // out/x.srm and out/z.srm, differ, and comparing names alone would miss the clash.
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
    // At 26 bytes this text is longer than the 24-byte header, so it gets the general message and
    // not the one for short files.
    put("in/bad.srm", "not a container at all, no");
    put("in/good2.srm", container("two"));
    put("out/bad.srm", "keep");
    // Files found under in/ land directly in out/, without the in/ part of their path.
    const Result r = run({"read", "-r", "-o", "out", "in"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quorvane-cli: in/bad.srm: not a Retron 5 container or damaged\n");
    EXPECT_EQ(get("out/good1.srm"), "one");
    EXPECT_EQ(get("out/good2.srm"), "two");
    // The failed input's output name was already taken, and that older file must survive the
    // failure.
    EXPECT_EQ(get("out/bad.srm"), "keep");
}

}  // namespace
