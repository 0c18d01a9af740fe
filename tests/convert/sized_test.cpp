// What owners ask of a converter beside the two conversions: a read padded
// or cut to the size an emulator expects, a blank container to clear a
// cartridge's save, the size of a save to make one like it, and a container
// found inside a container.
#include "convert_test_support.h"

namespace converttest {
namespace {

using quorvane::PlainSize;

const std::string kOut = "Zelda.out";

// A save whose last bytes are the fill: cutting them loses nothing.
Bytes withTail(const Bytes& start, size_t tail, uint8_t fill) {
    Bytes b = start;
    b.insert(b.end(), tail, fill);
    return b;
}

Bytes padded(const Bytes& plain, size_t size, uint8_t fill) {
    Bytes b = plain;
    b.resize(size, fill);
    return b;
}


class Sized : public ConvertTest {};

// Each case through readOut and readPlain, stored and compressed. A cut
// that drops save bytes is refused with nothing written, unless forced.
TEST_F(Sized, ReadPadsOrCutsAndRefusesToCutSaveBytesUnlessForced) {
    const Bytes save = randomBytes(3000, 21);
    struct Case {
        std::string what;
        Bytes plain;
        PlainSize size;
        bool cutsSaveBytes;
    };
    const std::vector<Case> cases = {
        {"padded with 0x00", save, {8192, 0x00}, false},
        {"padded with 0xFF", save, {8192, 0xFF}, false},
        {"one byte more", save, {3001, 0xFF}, false},
        {"the same size", save, {3000, 0x00}, false},
        {"cut where only the fill was", withTail(save, 5000, 0xFF), {3000, 0xFF}, false},
        {"cut through the fill, a piece longer than the decoder's", withTail(save, 300000, 0x00), {4000, 0x00}, false},
        {"cut into the save", save, {2999, 0x00}, true},
        {"cut where the tail is the other fill", withTail(save, 5000, 0x00), {3000, 0xFF}, true},
        {"cut to one byte", save, {1, 0x00}, true},
        {"a save of nothing padded", Bytes{}, {16, 0xFF}, false},
    };
    for (const Case& c : cases) {
        char fill[8];
        std::snprintf(fill, sizeof fill, "0x%02X", c.size.fill);
        const std::string sizes = std::to_string(c.plain.size()) + " to " + std::to_string(c.size.bytes) + " bytes";
        for (const bool compressed : {false, true, {}}) {
            SCOPED_TRACE(c.what + (compressed ? ", compressed" : ", stored"));
            clearDir();
            const Bytes container = compressed ? compressedOf(c.plain) : storedContainer(c.plain);
            writeBytes(kSave, container);
            const Bytes expected = padded(c.plain, c.size.bytes, c.size.fill);
            quorvane::ReadOptions options;
            options.size = c.size;

            const Outcome o = quorvane::readOut(kSave, kOut, options);
            const quorvane::Plain p = quorvane::readPlain(kSave, options);
            EXPECT_EQ(readBytes(kSave), container) << "the container changed";
            EXPECT_EQ(strayTemporaries(dir_), std::vector<std::string>{});
            if (c.cutsSaveBytes) {
                const std::string refused = "Zelda.srm: cutting it from " + sizes +
                                            " would drop bytes that are not " + fill +
                                            "; nothing written (--force cuts all the same)";
                EXPECT_EQ(o.kind, Kind::cutRefused);
                EXPECT_EQ(o.sentence, refused);
                EXPECT_FALSE(fs::exists(kOut));
                EXPECT_EQ(p.outcome.kind, Kind::cutRefused);
                EXPECT_EQ(p.bytes, Bytes{});
                options.forceCut = true;
            }

            const Outcome forced = quorvane::readOut(kSave, kOut, options);
            EXPECT_EQ(forced.kind, Kind::done) << forced.sentence;
            EXPECT_EQ(readBytes(kOut), expected);
            const quorvane::Plain forcedPlain = quorvane::readPlain(kSave, options);
            EXPECT_EQ(forcedPlain.outcome.kind, Kind::done) << forcedPlain.outcome.sentence;
            EXPECT_EQ(forcedPlain.bytes, expected);
            const std::string note =
                c.cutsSaveBytes ? "Zelda.srm: cut from " + sizes + ", dropping bytes that were not " + fill : "";
            EXPECT_EQ(forced.sizeNote, note);
            EXPECT_EQ(forcedPlain.outcome.sizeNote, note);
        }
    }
}

// Without a size nothing changes: the bytes as they are, and no note.
TEST_F(Sized, ReadWithoutASizeKeepsTheSaveAsItIs) {
    const Bytes plain = withTail(randomBytes(100, 3), 100, 0x00);
    writeBytes(kSave, storedContainer(plain));
    const Outcome o = quorvane::readOut(kSave, kOut);
    EXPECT_EQ(o.kind, Kind::done);
    EXPECT_EQ(readBytes(kOut), plain);
    EXPECT_EQ(o.sizeNote, "");
}

// A failed read with a size writes nothing, whatever was padded meanwhile.
TEST_F(Sized, AReadThatFailsWritesNothing) {
    Bytes broken = storedContainer(randomBytes(500, 4));
    broken[30] ^= 0x40;  // the CRC no longer matches
    writeBytes(kSave, broken);
    const Bytes old = randomBytes(10, 5);
    writeBytes(kOut, old);
    const Outcome o = quorvane::readOut(kSave, kOut, PlainSize{8192, 0xFF});
    EXPECT_EQ(o.kind, Kind::crcMismatch);
    EXPECT_EQ(readBytes(kOut), old);
    EXPECT_EQ(o.sizeNote, "");
    EXPECT_EQ(strayTemporaries(dir_), std::vector<std::string>{});
    EXPECT_EQ(quorvane::readPlain(kSave, PlainSize{8192, 0xFF}).bytes, Bytes{});
}

// A batch gives each file the size; the note names the file whose bytes went.
TEST_F(Sized, ABatchSizesEveryFile) {
    const Bytes small = randomBytes(100, 6);
    const Bytes large = randomBytes(900, 7);
    writeBytes("small.srm", compressedOf(small));
    writeBytes("large.srm", storedContainer(large));
    const std::vector<quorvane::ReadJob> jobs = {{"small.srm", "small.out"}, {"large.srm", "large.out"}};
    const std::vector<Outcome> refused = quorvane::readOut(jobs, {}, PlainSize{512, 0x00});
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].kind, Kind::done);
    EXPECT_EQ(refused[1].kind, Kind::cutRefused);
    EXPECT_EQ(readBytes("small.out"), padded(small, 512, 0x00));
    EXPECT_FALSE(fs::exists("large.out"));

    quorvane::ReadOptions forced;
    forced.size = PlainSize{512, 0x00};
    forced.forceCut = true;
    const std::vector<Outcome> outcomes = quorvane::readOut(jobs, {}, forced);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].kind, Kind::done);
    EXPECT_EQ(outcomes[1].kind, Kind::done);
    EXPECT_EQ(readBytes("large.out"), padded(large, 512, 0x00));
    EXPECT_EQ(outcomes[0].sizeNote, "");
    EXPECT_EQ(outcomes[1].sizeNote, "large.srm: cut from 900 to 512 bytes, dropping bytes that were not 0x00");
}

// The work file a crash left is read as always, and then sized; both are said.
TEST_F(Sized, AReadFromTheWorkFileIsSizedToo) {
    const Bytes plain = randomBytes(64, 8);
    writeBytes(kSave, plain);
    writeBytes(kWork, compressedOf(plain));
    quorvane::ReadOptions options;
    options.size = PlainSize{32, 0x00};
    options.forceCut = true;
    const Outcome o = quorvane::readOut(kSave, kOut, options);
    EXPECT_EQ(o.kind, Kind::done) << o.sentence;
    EXPECT_TRUE(o.fromWorkFile);
    EXPECT_NE(o.note, "");
    EXPECT_EQ(o.sizeNote, "Zelda.srm: cut from 64 to 32 bytes, dropping bytes that were not 0x00");
    EXPECT_EQ(readBytes(kOut), Bytes(plain.begin(), plain.begin() + 32));
}

TEST_F(Sized, BlankIsAContainerOfTheFillAlone) {
    const std::vector<PlainSize> sizes = {{1, 0x00}, {8192, 0x00}, {32768, 0xFF}, {(1u << 20) + 3, 0xFF}, {100, 0x5A}};
    for (const PlainSize& size : sizes) {
        for (const bool compress : {true, false, {}}) {
            SCOPED_TRACE(std::to_string(size.bytes) + " of " + std::to_string(size.fill) +
                         (compress ? ", compressed" : ", stored"));
            clearDir();
            const Outcome o = quorvane::writeBlank("blank.srm", size, compress);
            EXPECT_EQ(o.kind, Kind::done) << o.sentence;
            EXPECT_EQ(o.file, Role::output);
            const Bytes container = readBytes("blank.srm");
            EXPECT_EQ(isCompressed(container), compress);
            if (!compress) {
                EXPECT_EQ(le32(container, 12), 0u) << "a stored container's packed size";
            }
            EXPECT_EQ(le32(container, 16), 24u);
            EXPECT_EQ(unwrapped("blank.srm"), Bytes(size.bytes, size.fill));
            // The console's own reader is the layer's: it must read it back.
            EXPECT_EQ(quorvane::readPlain("blank.srm").bytes, Bytes(size.bytes, size.fill));
            EXPECT_EQ(treeOf(dir_), std::vector<std::string>{"blank.srm"});
        }
    }
}

// A blank never takes a name that is in use: a save there is a save.
TEST_F(Sized, BlankLeavesAnythingAtItsNameAlone) {
    const Bytes save = randomBytes(200, 9);
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"a save", [&] { writeBytes(kSave, save); }},
        {"a write-protected save", [&] { writeBytes(kSave, save); chmod(kSave.c_str(), 0444); }},
        {"a link to a save", [&] { writeBytes("real.srm", save); ASSERT_EQ(symlink("real.srm", kSave.c_str()), 0); }},
        {"a dangling link", [&] { ASSERT_EQ(symlink("nowhere.srm", kSave.c_str()), 0); }},
        {"a folder", [&] { fs::create_directory(kSave); }},
    };
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        clearDir();
        make();
        const std::vector<std::string> before = treeOf(dir_);
        const Outcome o = quorvane::writeBlank(kSave, PlainSize{8192, 0xFF});
        expectOutcome(o, {RETRON_ERR_FILE, Kind::outputExists, Role::output, kSave, 0,
                          "Zelda.srm: already exists; blank makes new files only, nothing written"});
        EXPECT_EQ(treeOf(dir_), before);
        if (what == "a save" || what == "a write-protected save") {
            EXPECT_EQ(readBytes(kSave), save);
        }
        if (what == "a link to a save") {
            EXPECT_EQ(readBytes("real.srm"), save);
            EXPECT_EQ(linkText(kSave), "real.srm");
        }
    }
}

TEST_F(Sized, BlankRefusesSizesNoContainerHoldsAndNamesItCannotMake) {
    expectOutcome(quorvane::writeBlank("a.srm", PlainSize{0, 0x00}),
                  {RETRON_ERR_FILE, Kind::empty, Role::source, "a.srm", 0, "a.srm: empty file; nothing to convert"});
    expectOutcome(quorvane::writeBlank("a.srm", PlainSize{0x80000000u, 0x00}),
                  {RETRON_ERR_FILE, Kind::tooLarge, Role::source, "a.srm", 0,
                   "a.srm: 2 GiB or larger; too large for a Retron 5 container"});
    EXPECT_EQ(quorvane::writeBlank("", PlainSize{10, 0x00}).kind, Kind::noName);
    const Outcome missing = quorvane::writeBlank("no/such/folder.srm", PlainSize{10, 0x00});
    EXPECT_EQ(missing.kind, Kind::systemError);
    EXPECT_EQ(missing.file, Role::output);
    EXPECT_EQ(missing.sysError, ENOENT);
    EXPECT_EQ(treeOf(dir_), std::vector<std::string>{});
}

TEST_F(Sized, TheSizeOfASaveIsItsPlainSize) {
    const Bytes plain = randomBytes(8192, 10);
    writeBytes("plain.srm", plain);
    writeBytes("stored.srm", storedContainer(plain));
    writeBytes("compressed.srm", compressedOf(randomBytes(32768, 11)));
    Bytes damaged = compressedOf(plain);
    damaged[damaged.size() / 2] ^= 0xFF;
    writeBytes("damaged.srm", damaged);
    writeBytes("empty.srm", {});
    fs::create_directory("folder");
    ASSERT_EQ(symlink("plain.srm", "link.srm"), 0);

    const std::vector<std::tuple<std::string, Kind, uint32_t>> cases = {
        {"plain.srm", Kind::done, 8192},
        {"link.srm", Kind::done, 8192},
        {"stored.srm", Kind::done, 8192},
        {"compressed.srm", Kind::done, 32768},
        {"damaged.srm", Kind::notAContainer, 0},  // its header's size is not to be trusted
        {"empty.srm", Kind::empty, 0},
        {"folder", Kind::notAFile, 0},
        {"missing.srm", Kind::systemError, 0},
    };
    for (const auto& [name, kind, bytes] : cases) {
        SCOPED_TRACE(name);
        uint32_t got = 12345;
        const Outcome o = quorvane::plainSizeOf(name, &got);
        EXPECT_EQ(o.kind, kind) << o.sentence;
        EXPECT_EQ(got, bytes);
        EXPECT_EQ(o.sentence.rfind(name + ": ", 0), 0u) << o.sentence;
    }
}

TEST_F(Sized, InspectSaysWhenAContainerHoldsAContainer) {
    const Bytes plain = randomBytes(700, 12);
    Bytes version2 = storedContainer(plain);
    version2[4] = 2;
    const std::vector<std::tuple<std::string, Bytes, bool>> cases = {
        {"a container of a save", compressedOf(plain), false},
        {"written twice", compressedOf(compressedOf(plain)), true},
        {"stored around stored", storedContainer(storedContainer(plain)), true},
        {"around no more than a header", storedContainer(storedContainer({})), true},
        {"around a header of a version no reader takes", storedContainer(version2), false},
        {"around three of the four magic bytes", storedContainer(Bytes{'R', 'T', 'N'}), false},
    };
    for (const auto& [what, container, holds] : cases) {
        SCOPED_TRACE(what);
        writeBytes(kSave, container);
        const quorvane::Inspection in = quorvane::inspect(kSave);
        EXPECT_TRUE(in.outcome.ok()) << in.outcome.sentence;
        EXPECT_EQ(in.holdsContainer, holds);
        EXPECT_EQ(in.remark, holds ? "holds a container: written twice?" : "");
    }
}

}  // namespace
}  // namespace converttest
