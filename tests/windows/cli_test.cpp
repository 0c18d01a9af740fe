// quorvane-cli.exe end to end, started as a shell starts it: bad input gets
// the sentences and exit statuses it gets on Linux, and what worked there
// works here with Windows' names, paths and standard streams.
#include "windows_test_support.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace wintest;
using quorvanetest::randomBytes;
using quorvanetest::saveLike;
using quorvanetest::storedContainer;

// Runs the program through runCli() in a scratch folder and compares its exit status, its two
// output streams and the files it leaves with exact expectations. A test writes its inputs under
// relative names, starts the program, then reads the folder back with entriesOf() and readBytes().
// The expected containers come from storedContainer() and compressedOf(), the expected messages
// from line() and infoLine(). Files stay between runs within a test, so several later runs work on
// what an earlier one made, and the loops that need an empty folder call clearDir().
class Cli : public WinTest {};

// Messages are compared whole, so joining several of these also fixes their order.
std::string line(const std::string& text) {
    return "quorvane-cli: " + text + "\n";
}

// What info says of a compressed container of `plain` that reads.
std::string infoLine(const std::string& name, const Bytes& plain) {
    // Ten characters and the closing null fit in 16. The number is padded to eight lower-case
    // digits, so 0x1a2b reads 0x00001a2b.
    char crc[16];
    std::snprintf(crc, sizeof crc, "0x%08x", quorvanetest::crcOf(plain));
    return name + ": version 1, compressed, unpacked " + std::to_string(plain.size()) + ", packed " +
           std::to_string(compressedOf(plain).size() - 24) + ", data offset 24, crc " + crc + "; decodes, crc matches\n";
}

std::string d60() {
    return std::string(60, 'd');
}

// The same sentences and statuses as the Linux build gives for these.
TEST_F(Cli, BadInputIsToldAsOnLinux) {
    // 313 characters in all, past the classic 260 of a Windows path, though each part is a legal
    // 60 long. The case with 300 times x is the other limit: one name longer than a file system
    // takes. Both must read as a plain missing file.
    const std::string deep = d60() + "\\" + d60() + "\\" + d60() + "\\" + d60() + "\\" + d60() + "\\gone.srm";
    Bytes crcBroken = storedContainer(randomBytes(64, 1));
    // One bit is flipped after the container was built, so the checksum stored in it no longer
    // fits.
    crcBroken[30] ^= 0x10;
    // The two bytes after the first four are g and a, 0x67 and 0x61. Read as a little-endian
    // 16-bit number they make 0x6167, the 24935 in the expected message.
    const Bytes oddVersion = {'R', 'T', 'N', '5', 'g', 'a', 'r', 'b', 'a', 'g', 'e', 'g', 'a', 'r',
                              'b', 'a', 'g', 'e', 'g', 'a', 'r', 'b', 'a', 'g', 'e', '!', '!'};
    // One command that must fail: make prepares the folder, then args are run. Status 1 goes with
    // an input or output that cannot be used, 2 with a wrong command line, which also gets the
    // hint about --help.
    struct Case {
        const char* what;
        std::function<void()> make;
        std::vector<std::string> args;
        DWORD status;
        std::string err;
    };
    const Case cases[] = {
        {"a folder to write", [] { fs::create_directory(L"saves"); }, {"write", "saves"}, 1,
         line("saves: is a directory (use -r to go through it)")},
        {"a folder to read", [] { fs::create_directory(L"saves"); }, {"read", "saves", "out"}, 1,
         line("saves: is a folder, not a file")},
        {"a folder as output", [] { fs::create_directory(L"saves"); writeBytes("a", compressedOf({1, 2})); },
         {"read", "a", "saves"}, 1, line("a: saves is a folder; nothing written")},
        {"a missing file", [] {}, {"write", "gone.srm"}, 1, line("gone.srm: cannot be read (No such file or directory)")},
        {"a missing container", [] {}, {"read", "gone.srm", "out"}, 1,
         line("gone.srm: cannot be read (No such file or directory)")},
        {"a damaged container", [&] { writeBytes("bad.srm", crcBroken); }, {"read", "bad.srm", "out"}, 1,
         line("bad.srm: not a Retron 5 container or damaged (its CRC-32 does not match)")},
        {"a container of another version", [&] { writeBytes("bad.srm", oddVersion); }, {"read", "bad.srm", "out"}, 1,
         line("bad.srm: unsupported Retron 5 container version 24935")},
        {"a missing name in Japanese", [] {}, {"write", "ゼルダ.srm"}, 1,
         line("ゼルダ.srm: cannot be read (No such file or directory)")},
        {"an empty file named in Japanese", [] { writeBytes("ゼルダ.srm", {}); }, {"write", "ゼルダ.srm"}, 1,
         line("ゼルダ.srm: empty file; nothing to convert")},
        {"a name of 300 characters", [] {}, {"write", std::string(300, 'x')}, 1,
         line(std::string(300, 'x') + ": cannot be read (No such file or directory)")},
        {"a path of 300 characters", [] {}, {"write", deep}, 1, line(deep + ": cannot be read (No such file or directory)")},
        {"a read without its output", [] {}, {"read", "a"}, 2,
         line("read: expected CONTAINER OUTPUT, or -o DIR CONTAINER...") + "Try 'quorvane-cli read --help'.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        // Taken after make and before the run, so that the comparison below shows a failed command
        // neither adding a name, such as out, nor removing one.
        const std::vector<std::string> before = entriesOf(".");
        const CliRun r = runCli(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(entriesOf("."), before);
        // The next case starts from an empty folder; a leftover saves or bad.srm would otherwise
        // be part of it.
        clearDir();
    }
}

// The bytes went to the device, and "read into AUX.srm" said otherwise.
TEST_F(Cli, ADeviceNameIsNoOutput) {
    const Bytes plain = randomBytes(100, 5);
    // A device name counts with an extension, without one and in either case, and the message
    // repeats it as it was typed.
    for (const std::string name : {"AUX.srm", "nul", "lpt1.SRM"}) {
        SCOPED_TRACE(name);
        writeBytes("c.rtn", compressedOf(plain));
        const CliRun r = runCli({"read", "c.rtn", name});
        EXPECT_EQ(r.status, 1u);
        EXPECT_EQ(r.err, line("c.rtn: " + name + " is a name Windows keeps for a device; nothing written"));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(entriesOf("."), std::vector<std::string>{"c.rtn"});
    }
}

// Windows matches names whatever their case: two outputs that differ only
// in case are one file, and the second must not replace the first.
TEST_F(Cli, OutputsThatDifferOnlyInCaseAreOneFile) {
    const Bytes first = randomBytes(3000, 7), second = randomBytes(4000, 8);
    // The refusal must hold with -f as well as without it. The -- merely ends the options, so it
    // stands in for no -f at the same place in the command.
    for (const char* force : {"-f", "--"}) {
        SCOPED_TRACE(force);
        // The out folder of the first round has to go, or its Zelda.srm would already be there in
        // the second.
        clearDir();
        fs::create_directories(pathOf("a"));
        fs::create_directories(pathOf("b"));
        writeBytes("a/Zelda.srm", compressedOf(first));
        writeBytes("b/Zelda.SRM", compressedOf(second));
        // The message expected below names a/Zelda.srm as the maker of the output, so that input
        // has to be finished before the other is tried.
        const CliRun r = runCli({"read", "-j", "1", "-o", "out", force, "a/Zelda.srm", "b/Zelda.SRM"});
        EXPECT_EQ(r.status, 1u);
        EXPECT_EQ(r.err, line("b/Zelda.SRM: output out\\Zelda.SRM is out\\Zelda.srm, just made for a/Zelda.srm "
                              "(its folder does not tell upper from lower case); nothing written"));
        EXPECT_EQ(entriesOf("out"), std::vector<std::string>{"Zelda.srm"});
        EXPECT_EQ(readBytes("out/Zelda.srm"), first);
    }
}

// Text mode would make every LF a CR LF, and end at a ^Z.
TEST_F(Cli, ReadingToStandardOutputGivesTheBytesExactly) {
    // Holds a lone LF, a CR LF pair, a ^Z with bytes after it, a zero byte and two LFs at the end.
    const Bytes plain = {'a', '\n', 'b', '\r', '\n', 0x1a, 0, 'c', '\n', '\n'};
    writeBytes("Zelda.srm", compressedOf(plain));
    const CliRun r = runCli({"read", "Zelda.srm", "-"});
    EXPECT_EQ(r.status, 0u) << r.err;
    // Built from the range, not from a C string, which would end at the zero byte.
    EXPECT_EQ(r.out, std::string(plain.begin(), plain.end()));
    EXPECT_EQ(r.err, "");
}

// With every file's identity the same, one of them was taken for all.
TEST_F(Cli, EachFileIsHandledOnceAndOnlyOnce) {
    const Bytes a = randomBytes(100, 2), b = randomBytes(200, 3);
    writeBytes("a.srm", compressedOf(a));
    writeBytes("b.srm", compressedOf(b));
    // A second name for the same file, not a copy. The last run depends on it, hence ASSERT.
    ASSERT_TRUE(CreateHardLinkW(L"a-too.srm", L"a.srm", nullptr));

    CliRun r = runCli({"info", "a.srm", "b.srm"});
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(r.out, infoLine("a.srm", a) + infoLine("b.srm", b));

    r = runCli({"read", "-o", "out", "a.srm", "b.srm"});
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(readBytes("out\\a.srm"), a);
    EXPECT_EQ(readBytes("out\\b.srm"), b);

    // Naming a file twice is worth a note but is no failure, so the status stays 0.
    r = runCli({"info", "a.srm", "a-too.srm"});
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(r.err, line("a-too.srm: same file as a.srm; done once"));
}

// A work-file check that never matched failed every write and left NAME.sav.
TEST_F(Cli, WritingGivesTheLinuxContainerAndLeavesNoWorkFile) {
    const Bytes plain = saveLike(70000, 4);
    writeBytes("Zelda.srm", plain);
    writeBytes("Mario.srm", plain);
    // --stored stands between the two files and still applies to both. The lines about written
    // files come from -v; without it a successful write is silent.
    const CliRun r = runCli({"-v", "write", "Zelda.srm", "--stored", "Mario.srm"});
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(r.err, line("Zelda.srm: written, stored") + line("Mario.srm: written, stored"));
    EXPECT_EQ(readBytes("Zelda.srm"), storedContainer(plain));
    EXPECT_EQ(entriesOf("."), (std::vector<std::string>{"Mario.srm", "Zelda.srm"}));

    // The run above replaced this file with its container, so the plain bytes are put back before
    // the compressed write.
    writeBytes("Zelda.srm", plain);
    EXPECT_EQ(runCli({"write", "Zelda.srm"}).status, 0u);
    EXPECT_EQ(readBytes("Zelda.srm"), compressedOf(plain));
}

// msvcrt's rename refuses a name that is taken.
TEST_F(Cli, ReadingReplacesAnOutputThatIsThere) {
    const Bytes plain = randomBytes(3000, 5);
    writeBytes("Zelda.srm", compressedOf(plain));
    writeBytes("Zelda.out", {'o', 'l', 'd'});
    // Without -f a taken name must be refused and the old three bytes kept.
    CliRun r = runCli({"read", "Zelda.srm", "Zelda.out"});
    EXPECT_EQ(r.status, 1u);
    EXPECT_EQ(readBytes("Zelda.out"), (Bytes{'o', 'l', 'd'})) << "replaced without -f";
    r = runCli({"read", "-f", "Zelda.srm", "Zelda.out"});
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(readBytes("Zelda.out"), plain);
    // Input and output are one file here, so its content has to be read before it is replaced.
    // Afterwards it holds plain bytes and is no longer a container.
    r = runCli({"read", "-f", "Zelda.srm", "Zelda.srm"});  // unwrapped in place
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(readBytes("Zelda.srm"), plain);
    EXPECT_EQ(entriesOf("."), (std::vector<std::string>{"Zelda.out", "Zelda.srm"}));
}

// The arguments come in as UTF-16, not through the ANSI code page.
TEST_F(Cli, NamesOutsideTheCodePageAreFound) {
    const Bytes plain = randomBytes(500, 6);
    // The last name has a character of four UTF-8 bytes, which takes a surrogate pair in UTF-16.
    for (const std::string name : {"ゼルダの伝説.srm", "Pokémon Œuf.sav", "save \xF0\x9F\x8E\xAE.srm"}) {
        SCOPED_TRACE(name);
        writeBytes(name, plain);
        CliRun r = runCli({"-v", "write", name});
        EXPECT_EQ(r.status, 0u) << r.err;
        // The name must also come back in the message as the same UTF-8 bytes that were passed in.
        EXPECT_EQ(r.err, line(name + ": written, compressed"));
        EXPECT_EQ(readBytes(name), compressedOf(plain));
        // Reads back the container that the write just put under the same name.
        r = runCli({"read", name, name + ".out"});
        EXPECT_EQ(r.status, 0u) << r.err;
        EXPECT_EQ(readBytes(name + ".out"), plain);
    }
}

TEST_F(Cli, PathsWithBackslashesAndDrives) {
    fs::create_directories(L"saves\\snes");
    const Bytes plain = randomBytes(800, 7);
    writeBytes("saves\\Zelda.srm", plain);
    writeBytes("saves\\snes\\Mario.srm", plain);
    writeBytes("saves\\snes\\Mario.srm.sav", {});  // what a conversion that lost the race leaves

    // The walk through saves meets the leftover .sav too. It must be reported and not converted,
    // and be gone once Mario.srm has been written.
    CliRun r = runCli({"-v", "write", "-r", "saves"});
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(r.err, line("saves\\snes\\Mario.srm.sav: work file of saves\\snes\\Mario.srm, left out") +
                         line("saves\\Zelda.srm: written, compressed") +
                         line("saves\\snes\\Mario.srm: written, compressed"));
    EXPECT_EQ(readBytes("saves\\snes\\Mario.srm"), compressedOf(plain));
    EXPECT_FALSE(present("saves\\snes\\Mario.srm.sav"));

    // Just the letter and colon. With no backslash after them, as in C:out\x, the path is relative
    // to the current folder of that drive, so the files land in this test's own out\x.
    const std::string drive = dir().substr(0, 2);
    // Both inputs are containers since the run above. One is given as a relative and one as an
    // absolute path, yet both outputs go straight into out\x, with .srm exchanged for .sav.
    r = runCli({"read", "-o", drive + "out\\x", "--ext", ".sav", "saves\\snes\\Mario.srm", dir() + "\\saves\\Zelda.srm"});
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(entriesOf("out\\x"), (std::vector<std::string>{"Mario.sav", "Zelda.sav"}));
    EXPECT_EQ(readBytes("out\\x\\Mario.sav"), plain);

    // A backslash separates folders here, so such an extension would lead to another folder and
    // counts as a wrong command line.
    r = runCli({"read", "-o", "out", "--ext", "snes\\srm", "saves\\Zelda.srm"});
    EXPECT_EQ(r.status, 2u);
    EXPECT_EQ(r.err, line("read: --ext takes an extension, not a path") + "Try 'quorvane-cli read --help'.\n");
}

// A file is no terminal: nothing but the outcomes goes to it.
TEST_F(Cli, NoProgressLineIntoAFile) {
    for (int i = 0; i < 30; ++i)
        writeBytes("s" + std::to_string(i), randomBytes(1000, static_cast<uint32_t>(i)));
    // Set before the program starts, with no delay, so that even a run this short would be due a
    // progress line.
    SetEnvironmentVariableW(L"QUORVANE_CLI_PROGRESS_AFTER_MS", L"0");
    std::vector<std::string> args = {"write"};
    for (int i = 0; i < 30; ++i)
        args.push_back("s" + std::to_string(i));
    const CliRun r = runCli(args);
    // A null value removes the variable again, so later tests in this process do not run with it.
    SetEnvironmentVariableW(L"QUORVANE_CLI_PROGRESS_AFTER_MS", nullptr);
    EXPECT_EQ(r.status, 0u);
    // There is no -v, so successful writes say nothing and any text here would be a progress line
    // or an error.
    EXPECT_EQ(r.err, "");
}

}  // namespace
