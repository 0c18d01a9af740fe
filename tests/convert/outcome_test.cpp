// Every outcome a front end shows: its status, kind, the file it concerns
// and that file's name, the system's error, and the sentence in full. One
// table for the three operations, since a front end treats them alike.
#include "convert_test_support.h"

namespace converttest {
namespace {

using quorvane::inspect;
using quorvane::readOut;
using quorvane::readPlain;
using quorvane::writeInPlace;

// One row of a table. The functions are stored and not called while the table is built, because
// runTable must empty the folder before each setup.
struct OutcomeCase {
    std::string what;
    std::function<void()> setup;  // run in the test's folder
    std::function<Outcome()> run;
    Expected expected;
};

const Bytes kPlain = saveLike(3000, 1, 256, 64);

// The system's own text for the error, so that the expected sentences hold wherever strerror words
// it differently.
std::string because(int error) {
    return std::strerror(error);
}

void plainSave() {
    writeBytes(kSave, kPlain);
}

void containerSave() {
    writeBytes(kSave, compressedOf(kPlain));
}

void saveOf(const Bytes& bytes) {
    writeBytes(kSave, bytes);
}

// The header is taken by value, so the caller's copy keeps its right CRC-32. Passing the right
// value ^ 1 gives one that is sure to be wrong, while the payload stays whole.
Bytes withCrc(Hdr h, uint32_t crc, const Bytes& payload) {
    h.crc = crc;
    return concat(headerBytes(h), payload);
}

// Takes no arguments so that its name can stand in the table as a row's `run`; the rows that need
// other options use a lambda instead.
Outcome write() {
    return writeInPlace(kSave);
}

Outcome readToOut() {
    return readOut(kSave, "Zelda.out");
}

// The name itself is within the limit, so the save can be created and only its work file fails.
const std::string kLong(254, 'z');  // 254 bytes: NAME.sav is 258, over the 255 a name may have

// The expected values stand in this order: status, kind, the role of the file concerned, its path,
// the system's error number, the sentence. The error number is 0 where the program itself found
// the reason, as with an empty file, and is set where a system call failed, as with ENOENT for a
// missing one.
std::vector<OutcomeCase> writeCases() {
    // Shortened by one byte in its row below, so that the header is intact and only the payload
    // ends too early.
    const Bytes stored = storedContainer(kPlain);
    // In the write options, false in first place gives a stored container, and true in second
    // place lets the write go ahead over an existing one. In the row for another program, `held`
    // lives until writeInPlace has returned, so the work file stays locked throughout the call.
    // The lambdas that use `stored` capture it by copy, because it is gone by the time a row runs.
    // The FIFO has no writer, so a plain blocking open for reading would hang there.
    return {
        {"compressed", plainSave, write, {RETRON_OK, Kind::done, Role::container, kSave, 0, "Zelda.srm: written, compressed"}},
        {"stored", plainSave, [] { return writeInPlace(kSave, {false, false, {}}); },
         {RETRON_OK, Kind::done, Role::container, kSave, 0, "Zelda.srm: written, stored"}},
        {"forced over a container", containerSave, [] { return writeInPlace(kSave, {true, true, {}}); },
         {RETRON_OK, Kind::done, Role::container, kSave, 0, "Zelda.srm: written, compressed"}},
        {"a container", containerSave, write,
         {RETRON_OK, Kind::alreadyContainer, Role::source, kSave, 0, "Zelda.srm: already a Retron 5 container"}},
        // A look-alike's refusal says why it does not read.
        {"a container look-alike", [=] { saveOf(withCrc(storedHdr(kPlain), crcOf(kPlain) ^ 1, kPlain)); }, write,
         {RETRON_ERR_INVALID, Kind::damagedContainer, Role::source, kSave, 0,
          "Zelda.srm: looks like a Retron 5 container but does not read (its CRC-32 does not match); "
          "not wrapped"}},
        {"a container look-alike cut short", [=] { saveOf(Bytes(stored.begin(), stored.end() - 1)); }, write,
         {RETRON_ERR_FILE, Kind::damagedContainer, Role::source, kSave, 0,
          "Zelda.srm: looks like a Retron 5 container but does not read (its data ends before its "
          "header says); not wrapped"}},
        {"write-protected", [] { plainSave(); chmod(kSave.c_str(), 0444); }, write,
         {RETRON_ERR_FILE, Kind::writeProtected, Role::source, kSave, 0, "Zelda.srm: write-protected; nothing done"}},
        {"empty", [] { saveOf({}); }, write,
         {RETRON_ERR_FILE, Kind::empty, Role::source, kSave, 0, "Zelda.srm: empty file; nothing to convert"}},
        {"a folder", [] { mkdir(kSave.c_str(), 0755); }, write,
         {RETRON_ERR_FILE, Kind::notAFile, Role::source, kSave, 0, "Zelda.srm: is a folder, not a file"}},
        {"a FIFO", [] { mkfifo(kSave.c_str(), 0644); }, write,
         {RETRON_ERR_FILE, Kind::notRegular, Role::source, kSave, 0, "Zelda.srm: not a regular file"}},
        {"missing", [] {}, write,
         {RETRON_ERR_FILE, Kind::systemError, Role::source, kSave, ENOENT,
          "Zelda.srm: cannot be read (" + because(ENOENT) + ")"}},
        {"converted elsewhere", plainSave, [] { HeldLock held(kWork); return writeInPlace(kSave); },
         {RETRON_ERR_FILE, Kind::busy, Role::workFile, kWork, 0,
          "Zelda.srm: being converted by another program; try again"}},
        {"a file of the person's as NAME.sav", [] { plainSave(); writeBytes(kWork, {'m', 'i', 'n', 'e'}); }, write,
         {RETRON_ERR_FILE, Kind::workFileInTheWay, Role::workFile, kWork, 0,
          "Zelda.srm: Zelda.srm.sav is in the way (a file that is not an unfinished conversion of this save); "
          "move or rename it"}},
        {"a name too long for its work name", [] { writeBytes(kLong, kPlain); }, [] { return writeInPlace(kLong); },
         {RETRON_ERR_FILE, Kind::nameTooLong, Role::workFile, kLong + ".sav", ENAMETOOLONG,
          kLong + ": name too long for its work file " + kLong + ".sav; give it a shorter name"}},
        // The rule "NAME: ..." holds for no name too; NAME is then nothing.
        {"no name", [] {}, [] { return writeInPlace(""); },
         {RETRON_ERR_FILE, Kind::noName, Role::source, "", 0, ": no file name given"}},
    };
}

// The damaged containers are built once, before the table. The lambdas copy them with [=], since
// they run only after this function has returned and its locals are gone.
std::vector<OutcomeCase> readCases() {
    Hdr badVersion = storedHdr(kPlain);
    badVersion.version = 2;
    Hdr huge = storedHdr(kPlain);
    // 0x80000000 is 2 GiB, one more than the largest int32_t, 0x7FFFFFFF. The payload behind the
    // header is only 3000 bytes long, yet the expected answer is the one about the announced size
    // and not the one for a file cut short.
    huge.unpackedSize = 0x80000000u;
    const Bytes stream = zCompress(kPlain);
    // The header is the right one for the real stream, and the random bytes have the same length.
    // No size gives the damage away, so only the attempt to inflate them can fail.
    const Bytes garbled = concat(headerBytes(packedHdr(kPlain, stream)), randomBytes(stream.size(), 9));
    const Bytes whole = compressedOf(kPlain);
    // One byte short is enough: the header is whole and promises more than follows. This must be
    // told apart from a file too short to hold a header at all.
    const Bytes cut(whole.begin(), whole.end() - 1);
    // The rows keep near misses apart. 23 bytes are one fewer than the header, so that file is no
    // container, while one that lacks its last byte is a container cut short. The wrong CRC-32
    // sits on a stored payload, so there is nothing to inflate and only the checksum can object.
    // Where the output is at fault, the role and the path name the output, but the sentence still
    // begins with the save. Handing back plain bytes and inspecting must give the same answers as
    // a read into a file.
    return {
        {"done", containerSave, readToOut,
         {RETRON_OK, Kind::done, Role::container, kSave, 0, "Zelda.srm: read into Zelda.out"}},
        {"plain bytes", plainSave, readToOut,
         {RETRON_ERR_INVALID, Kind::notAContainer, Role::container, kSave, 0,
          "Zelda.srm: not a Retron 5 container or damaged"}},
        {"a payload that does not inflate", [=] { saveOf(garbled); }, readToOut,
         {RETRON_ERR_INVALID, Kind::notAContainer, Role::container, kSave, 0,
          "Zelda.srm: not a Retron 5 container or damaged"}},
        {"another CRC-32", [=] { saveOf(withCrc(storedHdr(kPlain), crcOf(kPlain) ^ 1, kPlain)); }, readToOut,
         {RETRON_ERR_INVALID, Kind::crcMismatch, Role::container, kSave, 0,
          "Zelda.srm: not a Retron 5 container or damaged (its CRC-32 does not match)"}},
        {"cut short", [=] { saveOf(cut); }, readToOut,
         {RETRON_ERR_FILE, Kind::cutShort, Role::container, kSave, 0,
          "Zelda.srm: Retron 5 container cut short (its data ends before its header says)"}},
        {"shorter than a header", [=] { saveOf(Bytes(whole.begin(), whole.begin() + 23)); }, readToOut,
         {RETRON_ERR_FILE, Kind::tooShort, Role::container, kSave, 0,
          "Zelda.srm: not a Retron 5 container (shorter than its 24-byte header)"}},
        {"version 2", [=] { saveOf(concat(headerBytes(badVersion), kPlain)); }, readToOut,
         {RETRON_ERR_VERSION, Kind::badVersion, Role::container, kSave, 0,
          "Zelda.srm: unsupported Retron 5 container version 2"}},
        {"announces 2 GiB", [=] { saveOf(concat(headerBytes(huge), kPlain)); }, readToOut,
         {RETRON_ERR_MEMORY, Kind::announcesTooMuch, Role::container, kSave, 0,
          "Zelda.srm: damaged Retron 5 container (it announces 2 GiB or more)"}},
        {"missing", [] {}, readToOut,
         {RETRON_ERR_FILE, Kind::systemError, Role::container, kSave, ENOENT,
          "Zelda.srm: cannot be read (" + because(ENOENT) + ")"}},
        {"a folder", [] { mkdir(kSave.c_str(), 0755); }, readToOut,
         {RETRON_ERR_FILE, Kind::notAFile, Role::container, kSave, EISDIR, "Zelda.srm: is a folder, not a file"}},
        {"output a folder", [] { containerSave(); mkdir("Zelda.out", 0755); }, readToOut,
         {RETRON_ERR_FILE, Kind::notAFile, Role::output, "Zelda.out", EISDIR,
          "Zelda.srm: Zelda.out is a folder; nothing written"}},
        {"output write-protected", [] { containerSave(); writeBytes("Zelda.out", {1}); chmod("Zelda.out", 0444); },
         readToOut,
         {RETRON_ERR_FILE, Kind::writeProtected, Role::output, "Zelda.out", 0,
          "Zelda.srm: Zelda.out is write-protected; nothing done"}},
        {"output in a missing folder", containerSave, [] { return readOut(kSave, "nowhere/Zelda.out"); },
         {RETRON_ERR_FILE, Kind::systemError, Role::output, "nowhere/Zelda.out", ENOENT,
          "Zelda.srm: cannot write nowhere/Zelda.out (" + because(ENOENT) + "); nowhere/Zelda.out is unchanged"}},
        {"no output name", containerSave, [] { return readOut(kSave, ""); },
         {RETRON_ERR_FILE, Kind::noName, Role::output, "", 0, "Zelda.srm: no file name given"}},
        {"plain bytes handed back", containerSave, [] { return readPlain(kSave).outcome; },
         {RETRON_OK, Kind::done, Role::container, kSave, 0, "Zelda.srm: read"}},
        {"plain bytes handed back, not a container", plainSave, [] { return readPlain(kSave).outcome; },
         {RETRON_ERR_INVALID, Kind::notAContainer, Role::container, kSave, 0,
          "Zelda.srm: not a Retron 5 container or damaged"}},
        {"inspected", containerSave, [] { return inspect(kSave).outcome; },
         {RETRON_OK, Kind::done, Role::container, kSave, 0, "Zelda.srm: a Retron 5 container"}},
        {"inspected, cut short", [=] { saveOf(cut); }, [] { return inspect(kSave).outcome; },
         {RETRON_ERR_FILE, Kind::cutShort, Role::container, kSave, 0,
          "Zelda.srm: Retron 5 container cut short (its data ends before its header says)"}},
    };
}

class Outcomes : public ConvertTest {
protected:
    // Runs the rows one after another in the same folder. The order within a row matters: empty
    // the folder, set up, run, compare.
    void runTable(const std::vector<OutcomeCase>& cases) {
        for (const auto& c : cases) {
            // Adds the row's name to a failure message, which would otherwise point to the same
            // line for each row.
            SCOPED_TRACE(c.what);
            // Without this a row would see the files of the one before it: the row for a missing
            // save would find one, and mkdir or mkfifo would fail because the name is taken.
            clearDir();
            c.setup();
            expectOutcome(c.run(), c.expected);
        }
    }
};

TEST_F(Outcomes, OfWritingInPlace) {
    runTable(writeCases());
}

TEST_F(Outcomes, OfReadingAndInspecting) {
    runTable(readCases());
}

// A link is converted as its target: the outcome names the file changed,
// the sentence the name the person gave.
TEST_F(Outcomes, ThroughALinkNameTheTarget) {
    // ASSERT here and for the link, because without the folder or the link the checks that follow
    // would test something else.
    ASSERT_EQ(mkdir("saves", 0755), 0);
    writeBytes("saves/Zelda.srm", kPlain);
    ASSERT_EQ(symlink("saves/Zelda.srm", "link.srm"), 0);
    const Outcome done = writeInPlace("link.srm");
    EXPECT_EQ(done.sentence, "link.srm: written, compressed");
    // Compared as files and not as text, since the path in the outcome need not be spelled the way
    // the test spells it.
    EXPECT_TRUE(fs::equivalent(done.path, "saves/Zelda.srm")) << done.path;

    // The first conversion left a container here. The plain bytes must be put back, or the second
    // one would have a container before it and not a save to convert.
    writeBytes("saves/Zelda.srm", kPlain);
    // The work file belongs beside the target, so this one in saves/ blocks the conversion
    // although nothing is in the way next to the link.
    writeBytes("saves/Zelda.srm.sav", {'m', 'i', 'n', 'e'});
    const Outcome refused = writeInPlace("link.srm");
    EXPECT_EQ(refused.kind, Kind::workFileInTheWay);
    EXPECT_EQ(refused.file, Role::workFile);
    EXPECT_TRUE(fs::equivalent(refused.path, "saves/Zelda.srm.sav")) << refused.path;
    // Built from refused.path, since the spelling of that path is left open; the sentence still
    // begins with the link's name, as the person gave it.
    EXPECT_EQ(refused.sentence, "link.srm: " + refused.path +
                                    " is in the way (a file that is not an unfinished conversion of this save);"
                                    " move or rename it");
}

}  // namespace
}  // namespace converttest
