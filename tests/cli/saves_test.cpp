// What owners ask for: blank saves, saves of the size an emulator wants, and the console's layouts.

#include "cli_test_support.h"

namespace {

using namespace clitest;

// ---- what owners ask for: blank saves, and saves of the size an emulator wants ----

using CliSize = Cli;

// Each case builds a blank save from a size and a fill, then compares it with a container the test
// makes itself, so header, compression and payload are all pinned.
TEST_F(CliSize, BlankWritesANewContainerOfTheFill) {
    struct Case {
        std::vector<std::string> args;
        size_t size;
        char fill;
        bool compressed;
    };
    put("game.srm", saveLike(8192, 3));
    // For a container, --like takes the size of the save inside: the expected result is 32768
    // bytes, whatever the container file itself measures.
    put("card.srm", container(saveLike(32768, 4)));
    // K and M count in 1024s, so 32K is 32768 and 2M is 2097152. The fill is 0x00 unless given, in
    // hex or decimal: 0xFF and 255 mean the same byte. A leading zero does not change the base:
    // 0400 gives 400 bytes, where octal would give 256.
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
        // Every case needs a name of its own, because blank refuses an output that exists.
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
    // Lowercase 0xff is accepted and reported back as 0xFF; the note itself appears only with -v,
    // since the cases above expect silence.
    const Result v = run({"-v", "blank", "--size", "512", "--fill", "0xff", "v.srm"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.err, "quorvane-cli: v.srm: blank container of 512 bytes of 0xFF written\n");
}

// Also checks that a --like source which cannot give a size fails without creating the output.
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
    // Matching at position 0 only pins the start of the line, the program and the file at fault,
    // and leaves the reason open.
    EXPECT_EQ(missing.err.rfind("quorvane-cli: missing.srm: ", 0), 0u) << missing.err;
    // An empty file would mean a blank save of zero bytes, so it is refused as a source.
    const Result empty = run({"blank", "--like", "empty.srm", "new.srm"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "quorvane-cli: empty.srm: empty file; nothing to convert\n");
    // new.srm was the output of both failed runs and must not be listed.
    EXPECT_EQ(treeOf(root), (std::vector<std::string>{"empty.srm", "game.srm"}));
}

// The fill byte does two jobs in read: it pads a save that is too short, and it says which bytes a
// cut may drop without asking. Dropping anything else needs --force, which then reports the loss.
TEST_F(CliSize, ReadPadsOrCutsAndRefusesToCutSaveBytesUnlessForced) {
    const Bytes save = saveLike(5000, 5);
    Bytes tailed = save;
    // 5000 + 3192 = 8192, so the tailed save is exactly the 8K one that padding the short save
    // with 0xFF must give.
    tailed.append(3192, '\xff');
    put("short.srm", container(save));
    put("tailed.srm", container(tailed));
    struct Case {
        std::vector<std::string> args;
        Bytes expected;  // empty: refused, nothing written
        std::string err;
    };
    // The message names 0x00 because the refused cases give no --fill. The same text ends the
    // refusal in the many-files run below.
    const std::string refused = "bytes would drop bytes that are not 0x00; nothing written (--force cuts all the same)\n";
    // The third and fifth cases cut the same file to 5000 bytes. With --fill 0xff the 3192 dropped
    // bytes equal the fill and the cut is silent; with the default 0x00 they count as data and it
    // is refused. Cutting the short save to 4096 would lose 904 bytes of the save itself.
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
            // A file left by the previous round could block this one for want of --force, or make
            // a refusal look as if it had written something.
            std::remove(at("out.srm").c_str());
            std::vector<std::string> args = {"read"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.push_back(output);
            const Result r = run(args);
            EXPECT_EQ(r.status, c.expected.empty() ? 1 : 0);
            // The same text is expected for both outputs, so notes go to standard error even when
            // the save goes to standard output.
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
    // One refused cut sets the status to 1, although short.srm was padded from 5000 to 6000 and
    // written.
    EXPECT_EQ(many.status, 1);
    EXPECT_EQ(many.err, "quorvane-cli: tailed.srm: cutting it from 8192 to 6000 " + refused);
    EXPECT_EQ(get("emu/short.srm"), save + Bytes(1000, '\0'));
    EXPECT_FALSE(exists("emu/tailed.srm"));
    const Result forced = run({"read", "--size", "6000", "--force", "-o", "emu", "tailed.srm"});
    EXPECT_EQ(forced.status, 0);
    EXPECT_EQ(forced.err, "quorvane-cli: tailed.srm: cut from 8192 to 6000 bytes, dropping bytes that were not 0x00\n");
    // The first 6000 bytes are the 5000 of the save and 1000 of the 0xFF tail; the other 2192 are
    // dropped.
    EXPECT_EQ(get("emu/tailed.srm"), tailed.substr(0, 6000));
}

// ---- the console's layouts ---------------------------------------------------------

using CliLayout = Cli;

// An 8 KiB EEPROM save whose last byte is 0xFF, and the console's buffer of it.
Bytes eepromSave() {
    Bytes s = saveLike(0x2000, 60);
    // With a last byte equal to the erased fill, code that found the save's end by trimming 0xFF
    // would return it too short, and the comparisons below would fail.
    s.back() = '\xff';
    return s;
}
// 0x20000 bytes of 0xFF come first, then the save: 131072 + 8192 = 139264 bytes, or 136 KiB. The
// tests below expect exactly this size and offset.
Bytes gbaBuffer(const Bytes& eeprom) {
    return Bytes(0x20000, '\xff') + eeprom;
}

// Without --system the console's buffer is given unchanged and a hint names the option; with it
// only the EEPROM part comes out. Each case runs to a file and to standard output.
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
    // The layout is taken off before the size is applied: gba with 32K gives the 8192 save bytes
    // plus 24576 of fill. Sizing the raw buffer first would keep its beginning, which is nothing
    // but 0xFF, as the forced 8K case shows. A named system that does not match, here genesis with
    // its 65536 bytes, is an error, not a fallback to the raw data.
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
            // Some cases expect no output and the others differ in content, so each round has to
            // start without the file.
            std::remove(at("out.sav").c_str());
            std::vector<std::string> args = {"read"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.push_back("Zelda.sav");
            args.push_back(output);
            const Result r = run(args);
            EXPECT_EQ(r.status, c.status);
            // Hints and refusals are compared in full, including their order: in the forced cut
            // the layout hint precedes the report of the dropped bytes.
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
    // The output has the input's name but sits in emu/, so the container Zelda.sav is not in its
    // way.
    EXPECT_EQ(get("emu/Zelda.sav"), eeprom);
}

// Writes plain saves into the console's layout in place, then reads them back. The read cases at
// the end depend on md.srm having been converted by the write above them.
TEST_F(CliLayout, WriteLaysTheSaveOutAndReadTakesItBack) {
    const Bytes eeprom = eepromSave();
    Bytes compact = saveLike(0x2000, 61);
    compact[0] = 'S';
    // 8192 + 16 = 8208 bytes, a size accepted only as an 8 KiB save with a trailer.
    put("gba.srm", eeprom + saveLike(16, 62));  // with a clock trailer
    put("md.srm", compact);
    put("odd.srm", saveLike(1000, 63));
    const Result gba = run({"write", "--system", "gba", "gba.srm", "odd.srm"});
    // The status is 1 because of odd.srm alone; gba.srm in the same run is converted all the same.
    EXPECT_EQ(gba.status, 1);
    EXPECT_EQ(gba.err,
              "quorvane-cli: gba.srm: laid out as the console keeps a GBA save: EEPROM, 8 KiB at 0x20000 in "
              "136 KiB of 0xFF; its 16-byte clock trailer removed\n"
              "quorvane-cli: odd.srm: 1000 bytes fits no GBA save (512 bytes, 8, 32, 64 or 128 KiB, or one of "
              "them with a 16-byte clock trailer); nothing written\n");
    EXPECT_EQ(get("gba.srm"), container(gbaBuffer(eeprom)));
    EXPECT_EQ(get("odd.srm"), saveLike(1000, 63));
    // A leftover work file would mean the refusal came only after the conversion had begun
    // writing.
    EXPECT_FALSE(exists("odd.srm.sav"));
    const Result back = run({"read", "--system", "gba", "gba.srm", "-"});
    // What comes back is the 8192-byte save without the 16 trailer bytes, since the write dropped
    // them and the container does not hold them.
    EXPECT_EQ(back.out, eeprom);

    const Result md = run({"write", "--system", "genesis", "--genesis", "compact", "md.srm"});
    EXPECT_EQ(md.status, 0) << md.err;
    Bytes console(0x10000, '\xff');
    // Save bytes go to the odd offsets and the even ones stay 0xFF: byte 0 lands at 1 and byte
    // 8191 at 16383. From 16384 on the 64 KiB buffer is fill.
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
             // Every odd byte is written twice, so the result is again 65536 bytes long but has no
             // fill between the save bytes.
             for (size_t i = 1; i < console.size(); i += 2)
                 d += std::string(2, console[i]);
             return d;
         }()},
    };
    for (const auto& [extra, expected] : reads) {
        std::vector<std::string> args = {"read", "--system", "genesis"};
        args.insert(args.end(), extra.begin(), extra.end());
        // The input and the dash go last, after the options of the case.
        args.insert(args.end(), {"md.srm", "-"});
        const Result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // extra[1] is the style's name, for the failure message; the first case has no options, so
        // indexing it has to be avoided.
        EXPECT_EQ(r.out, expected) << (extra.empty() ? "" : extra[1]);
    }
}

// Layouts are recognised from the unpacked data, and --system alone is enough for blank to choose
// both size and fill.
TEST_F(CliLayout, InfoNamesTheLayoutAndBlankMakesTheConsolesErasedSave) {
    put("Zelda.sav", container(gbaBuffer(eepromSave())));
    // A bare 8 KiB save lacks the 0xFF area in front, so it matches no console layout and must
    // give null in the JSON.
    put("Other.sav", container(saveLike(0x2000, 64)));
    const Result text = run({"info", "Zelda.sav"});
    EXPECT_EQ(text.status, 0);
    // The leading semicolon and the final newline pin the layout as the last item of its line.
    EXPECT_NE(text.out.find("; GBA save as the console keeps it: EEPROM, 8 KiB at 0x20000\n"), std::string::npos)
        << text.out;
    const Result json = run({"info", "--json", "Zelda.sav", "Other.sav"});
    EXPECT_NE(json.out.find("\"layout\":\"GBA save as the console keeps it: EEPROM, 8 KiB at 0x20000\""),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"layout\":null"), std::string::npos) << json.out;

    EXPECT_EQ(run({"blank", "--system", "gba", "gba.sav"}).status, 0);
    // 0x22000 is 139264, the EEPROM buffer's size. With --system the fill is 0xFF without --fill,
    // where a blank made by --size alone gets 0x00; the Genesis one below is 65536 bytes of it.
    EXPECT_EQ(get("gba.sav"), container(Bytes(0x22000, '\xff')));
    EXPECT_EQ(run({"blank", "--system", "genesis", "md.sav"}).status, 0);
    EXPECT_EQ(get("md.sav"), container(Bytes(0x10000, '\xff')));
}

}  // namespace
