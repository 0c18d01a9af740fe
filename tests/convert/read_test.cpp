// Reading a container out: to a file (readOut) or into bytes handed back
// (readPlain). The container is never changed; the output either keeps its
// old bytes or gets all of the new ones.
#include "convert_test_support.h"

namespace converttest {
namespace {

using quorvane::readOut;
using quorvane::readPlain;

const Bytes kPlain = saveLike(30000, 11, 512, 128);
const std::string kOut = "Zelda.out";

const std::string kFromWorkNote =
    "Zelda.srm: read from Zelda.srm.sav, which a conversion that did not finish left beside it";


class ReadOut : public ConvertTest {};

TEST_F(ReadOut, WritesThePlainBytes) {
    const std::vector<std::pair<std::string, Bytes>> containers = {
        {"stored", storedContainer(kPlain)},
        {"compressed", compressedOf(kPlain)},
    };
    const std::vector<std::pair<std::string, std::function<void()>>> outputs = {
        {"new", [] {}},
        {"replacing other bytes", [] { writeBytes(kOut, randomBytes(90000, 4)); }},
        {"through a link", [] {
             writeBytes("real.out", randomBytes(10, 4));
             ASSERT_EQ(symlink("real.out", kOut.c_str()), 0);
         }},
    };
    for (const auto& [kind, container] : containers) {
        for (const auto& [what, makeOutput] : outputs) {
            SCOPED_TRACE(kind + ", output " + what);
            clearDir();
            writeBytes(kSave, container);
            makeOutput();
            const Outcome o = readOut(kSave, kOut);
            EXPECT_EQ(o.kind, Kind::done) << o.sentence;
            EXPECT_FALSE(o.fromWorkFile);
            EXPECT_EQ(o.note, "");
            EXPECT_EQ(readBytes(kOut), kPlain);
            EXPECT_EQ(readBytes(kSave), container) << "the container changed";
            EXPECT_EQ(strayTemporaries(dir_), std::vector<std::string>{});
            if (what == "through a link") {
                EXPECT_EQ(linkText(kOut), "real.out") << "the link was replaced by a file";
            }
        }
    }
}

// An empty payload is an empty save, not a failure.
TEST_F(ReadOut, AContainerOfNothingGivesAnEmptyFile) {
    writeBytes(kSave, storedContainer({}));
    writeBytes(kOut, {1, 2, 3});
    EXPECT_EQ(readOut(kSave, kOut).kind, Kind::done);
    EXPECT_EQ(readBytes(kOut), Bytes{});
}

// Outputs the person protected, or that are no file: nothing written, and
// the outcome says it was the output, not the container.
TEST_F(ReadOut, RefusesAnOutputItMustNotReplace) {
    const Bytes old = randomBytes(100, 5);
    const std::vector<std::tuple<std::string, std::function<void()>, std::function<void()>, Kind>> cases = {
        {"mode 0444", [=] { writeBytes(kOut, old); chmod(kOut.c_str(), 0444); },
         [=] { EXPECT_EQ(readBytes(kOut), old); EXPECT_EQ(modeOf(kOut), 0444u); }, Kind::writeProtected},
        {"mode 0400", [=] { writeBytes(kOut, old); chmod(kOut.c_str(), 0400); },
         [=] { EXPECT_EQ(readBytes(kOut), old); }, Kind::writeProtected},
        {"mode 0444 through a link",
         [=] { writeBytes("real.out", old); chmod("real.out", 0444); symlink("real.out", kOut.c_str()); },
         [=] { EXPECT_EQ(readBytes("real.out"), old); EXPECT_EQ(linkText(kOut), "real.out"); },
         Kind::writeProtected},
        {"a folder", [] { mkdir(kOut.c_str(), 0755); },
         [] { EXPECT_TRUE(isFolder(kOut)); EXPECT_EQ(entriesOf(kOut), std::vector<std::string>{}); },
         Kind::notAFile},
    };
    for (const auto& [what, make, expectKept, kind] : cases) {
        SCOPED_TRACE(what);
        clearDir();
        const Bytes container = compressedOf(kPlain);
        writeBytes(kSave, container);
        make();
        const auto before = treeOf(dir_);
        const Outcome o = readOut(kSave, kOut);
        EXPECT_EQ(o.kind, kind) << o.sentence;
        EXPECT_EQ(o.file, Role::output);
        EXPECT_EQ(o.path, kOut);
        expectKept();
        EXPECT_EQ(readBytes(kSave), container);
        EXPECT_EQ(treeOf(dir_), before);
    }
}

// Under a mask of 077 a new file would be 0600: the modes seen afterwards
// are the old output's, carried over.
TEST_F(ReadOut, KeepsAnExistingOutputsPermissionBits) {
    ScopedUmask mask(077);
    for (const mode_t mode : {0600, 0640, 0604, 0664, 0755}) {
        SCOPED_TRACE(std::to_string(mode));
        clearDir();
        writeBytes(kSave, compressedOf(kPlain));
        writeBytes(kOut, {9});
        ASSERT_EQ(chmod(kOut.c_str(), mode), 0);
        EXPECT_EQ(readOut(kSave, kOut).kind, Kind::done);
        EXPECT_EQ(readBytes(kOut), kPlain);
        EXPECT_EQ(modeOf(kOut), mode);
    }
}

// NAME.sav is taken when it is what a conversion stopped before its rename
// left: a container that decodes, beside no save or beside the very plain
// bytes it wraps. Anything else there, a container of other data included,
// is passed over and NAME is read. Either way the read changes neither file.
TEST_F(ReadOut, TakesTheWorkFileOnlyWhenItDecodes) {
    const Bytes newer = saveLike(20000, 12, 512, 128);
    const Bytes newerContainer = compressedOf(newer);
    const std::vector<std::tuple<std::string, std::function<void()>, std::function<void()>, bool>> cases = {
        {"plain save, finished container beside it", [] { writeBytes(kSave, kPlain); },
         [] { writeBytes(kWork, compressedOf(kPlain)); }, true},
        {"container, a container of other data beside it", [] { writeBytes(kSave, compressedOf(kPlain)); },
         [] { writeBytes(kWork, storedContainer(saveLike(500, 1))); }, false},
        {"no save, container beside it", [] {}, [] { writeBytes(kWork, storedContainer(kPlain)); }, true},
        {"work file cut short", [] { writeBytes(kSave, compressedOf(kPlain)); },
         [=] { writeBytes(kWork, Bytes(newerContainer.begin(), newerContainer.end() - 1)); }, false},
        {"work file empty", [] { writeBytes(kSave, compressedOf(kPlain)); }, [] { writeBytes(kWork, {}); }, false},
        {"work file of the person's", [] { writeBytes(kSave, compressedOf(kPlain)); },
         [=] { writeBytes(kWork, newer); }, false},
        {"work file a folder", [] { writeBytes(kSave, compressedOf(kPlain)); }, [] { mkdir(kWork.c_str(), 0755); },
         false},
    };
    for (const auto& [what, makeSave, makeWork, fromWork] : cases) {
        SCOPED_TRACE(what);
        clearDir();
        makeSave();
        makeWork();
        const auto before = treeOf(dir_);
        const Bytes workBefore = isFolder(kWork) ? Bytes{} : readBytes(kWork);

        const Outcome o = readOut(kSave, kOut);
        EXPECT_EQ(o.kind, Kind::done) << o.sentence;
        EXPECT_EQ(o.fromWorkFile, fromWork);
        EXPECT_EQ(o.note, fromWork ? kFromWorkNote : "");
        EXPECT_EQ(readBytes(kOut), kPlain);

        const quorvane::Plain p = readPlain(kSave);
        EXPECT_EQ(p.outcome.kind, Kind::done) << p.outcome.sentence;
        EXPECT_EQ(p.outcome.fromWorkFile, fromWork);
        EXPECT_EQ(p.outcome.note, fromWork ? kFromWorkNote : "");
        EXPECT_EQ(p.bytes, kPlain);

        std::remove(kOut.c_str());
        EXPECT_EQ(treeOf(dir_), before);
        if (!isFolder(kWork)) {
            EXPECT_EQ(readBytes(kWork), workBefore) << "the work file was changed by a read";
        }
    }
}

// Beside the plain save, a container of other bytes that match its size and
// CRC-32 (the CRC's polynomial itself, added anywhere, leaves it as it was)
// is somebody's forgery, not a conversion of the save.
TEST_F(ReadOut, AWorkFileBesideTheSaveMustHoldItsVeryBytes) {
    Bytes forged = kPlain;
    const uint8_t polynomial[] = {0x41, 0x06, 0x71, 0xDB, 0x01};
    for (size_t i = 0; i < sizeof polynomial; ++i)
        forged[100 + i] ^= polynomial[i];
    writeBytes(kSave, kPlain);
    writeBytes(kWork, compressedOf(forged));

    const Outcome o = readOut(kSave, kOut);
    EXPECT_EQ(o.kind, Kind::notAContainer) << o.sentence;
    EXPECT_FALSE(o.fromWorkFile);
    EXPECT_FALSE(present(kOut));
    const quorvane::Plain p = readPlain(kSave);
    EXPECT_EQ(p.outcome.kind, Kind::notAContainer) << p.outcome.sentence;
    EXPECT_TRUE(p.bytes.empty());
    EXPECT_FALSE(quorvane::inspect(kSave).workFileWins);
}

// A work file whose header tells the save's very bytes is decoded into the
// output until it fails; the save is then read into the same output, which
// must hold its bytes alone. Larger than a piece, so that some of the work
// file's bytes reached the output file before it failed.
TEST_F(ReadOut, WhatAFailedWorkFileWroteIsGoneFromTheOutput) {
    const Bytes plain = randomBytes(600000, 21);
    const Bytes container = storedContainer(plain);
    Bytes work = storedContainer(container);
    work.back() ^= 0x01;  // its CRC-32 fails at the end
    const std::vector<std::pair<std::string, std::function<Outcome()>>> forms = {
        {"alone", [] { return readOut(kSave, kOut); }},
        {"in a batch", [] { return readOut({quorvane::ReadJob{kSave, kOut}}).at(0); }},
    };
    for (const auto& [form, read] : forms) {
        SCOPED_TRACE(form);
        clearDir();
        writeBytes(kSave, container);
        writeBytes(kWork, work);
        const Outcome o = read();
        EXPECT_EQ(o.kind, Kind::done) << o.sentence;
        EXPECT_FALSE(o.fromWorkFile);
        EXPECT_EQ(readBytes(kOut), plain);
        EXPECT_EQ(strayTemporaries(dir_), std::vector<std::string>{});
    }
}

class ReadPlain : public ConvertTest {};

// The bytes are the caller's: they outlive the file and the next call.
// Through a link, the work file looked for is the one beside the file the
// link leads to, where a conversion of it builds one; a file beside the link
// is somebody else's.
TEST_F(ReadOut, ThroughALinkTheTargetsWorkFileCounts) {
    ASSERT_EQ(mkdir("real", 0755), 0);
    writeBytes("real/" + kSave, kPlain);
    writeBytes("real/" + kWork, compressedOf(kPlain));
    ASSERT_EQ(symlink(("real/" + kSave).c_str(), kSave.c_str()), 0);
    writeBytes(kWork, storedContainer(saveLike(700, 3)));

    const Outcome o = readOut(kSave, kOut);
    EXPECT_EQ(o.kind, Kind::done) << o.sentence;
    EXPECT_TRUE(o.fromWorkFile);
    EXPECT_EQ(readBytes(kOut), kPlain);
}

TEST_F(ReadPlain, HandsBackBytesOfItsOwn) {
    const std::vector<Bytes> saves = {Bytes{}, Bytes{0}, randomBytes(1, 3), kPlain, randomBytes(300000, 4)};
    std::vector<quorvane::Plain> kept;
    for (const auto& plain : saves) {
        writeBytes(kSave, compressedOf(plain));
        kept.push_back(readPlain(kSave));
        std::remove(kSave.c_str());
    }
    ASSERT_EQ(kept.size(), saves.size());
    for (size_t i = 0; i < saves.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kept[i].outcome.kind, Kind::done) << kept[i].outcome.sentence;
        EXPECT_EQ(kept[i].bytes, saves[i]);
    }
}

// A decode that fails after it produced bytes (a CRC-32 that differs, a
// work file that is passed over) hands none of them back.
TEST_F(ReadPlain, HandsBackNothingWhenItFails) {
    Bytes wrongCrc = storedContainer(kPlain);
    wrongCrc[20] ^= 1;
    const std::vector<std::tuple<std::string, std::function<void()>, Kind>> cases = {
        {"another CRC-32", [=] { writeBytes(kSave, wrongCrc); }, Kind::crcMismatch},
        {"work file with another CRC-32, no save", [=] { writeBytes(kWork, wrongCrc); }, Kind::systemError},
        {"both with another CRC-32", [=] { writeBytes(kSave, wrongCrc); writeBytes(kWork, wrongCrc); },
         Kind::crcMismatch},
        {"plain", [] { writeBytes(kSave, kPlain); }, Kind::notAContainer},
    };
    for (const auto& [what, make, kind] : cases) {
        SCOPED_TRACE(what);
        clearDir();
        make();
        const quorvane::Plain p = readPlain(kSave);
        EXPECT_EQ(p.outcome.kind, kind) << p.outcome.sentence;
        EXPECT_EQ(p.outcome.file, Role::container);
        EXPECT_EQ(p.bytes, Bytes{});
        EXPECT_FALSE(p.outcome.fromWorkFile);
    }
}

// A read asked to keep what is there: an output of other bytes stays, one of
// these very bytes is up to date, and only a new name gets a file.
TEST_F(ReadOut, KeepsAnExistingOutputWhenAsked) {
    const Bytes other = randomBytes(500, 6);
    struct Case {
        std::string what;
        std::function<void()> makeOutput;
        Kind kind;
        std::string sentence;
        std::optional<Bytes> after;  // the output's bytes afterwards; none: no file
        Kind cameSince;  // where the batch found no output when it was gathered
    };
    const std::vector<Case> cases = {
        {"absent", [] {}, Kind::done, "Zelda.srm: read into Zelda.out", kPlain, Kind::done},
        {"other bytes", [&] { writeBytes(kOut, other); }, Kind::existingOutput,
         "Zelda.srm: Zelda.out exists; --force replaces it", other, Kind::existingOutput},
        {"a longer file that starts with the save", [&] { writeBytes(kOut, concat(kPlain, Bytes{0})); },
         Kind::existingOutput, "Zelda.srm: Zelda.out exists; --force replaces it", concat(kPlain, Bytes{0}),
         Kind::existingOutput},
        {"a shorter one", [&] { writeBytes(kOut, Bytes(kPlain.begin(), kPlain.end() - 1)); }, Kind::existingOutput,
         "Zelda.srm: Zelda.out exists; --force replaces it", Bytes(kPlain.begin(), kPlain.end() - 1),
         Kind::existingOutput},
        // Another program made it meanwhile: whatever it holds, it is its file.
        {"these very bytes", [] { writeBytes(kOut, kPlain); }, Kind::done, "Zelda.srm: Zelda.out already up to date",
         kPlain, Kind::existingOutput},
        {"other bytes through a link", [&] {
             writeBytes("real.out", other);
             ASSERT_EQ(symlink("real.out", kOut.c_str()), 0);
         },
         Kind::existingOutput, "Zelda.srm: Zelda.out exists; --force replaces it", other, Kind::existingOutput},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearDir();
        writeBytes(kSave, compressedOf(kPlain));
        c.makeOutput();
        quorvane::ReadOptions keep;
        keep.keepExisting = true;
        const Outcome o = readOut(kSave, kOut, keep);
        EXPECT_EQ(o.kind, c.kind);
        EXPECT_EQ(o.sentence, c.sentence);
        EXPECT_EQ(readBytes(kOut), *c.after);
        EXPECT_EQ(strayTemporaries(dir_), std::vector<std::string>{});
        // The batch form keeps it too.
        const std::vector<Outcome> batch = readOut({{kSave, kOut}}, {}, keep);
        ASSERT_EQ(batch.size(), 1u);
        EXPECT_EQ(batch[0].kind, c.kind);
        EXPECT_EQ(readBytes(kOut), *c.after);
        // A batch that found no output when it gathered does not look again:
        // one that has come since stays as it is.
        clearDir();
        writeBytes(kSave, compressedOf(kPlain));
        c.makeOutput();
        const std::vector<Outcome> late = readOut({quorvane::ReadJob{kSave, kOut, true}}, {}, keep);
        ASSERT_EQ(late.size(), 1u);
        EXPECT_EQ(late[0].kind, c.cameSince) << late[0].sentence;
        EXPECT_EQ(readBytes(kOut), *c.after);
        EXPECT_EQ(strayTemporaries(dir_), std::vector<std::string>{});
    }
    // A device takes the bytes as before.
    quorvane::ReadOptions keep;
    keep.keepExisting = true;
    EXPECT_EQ(readOut(kSave, "/dev/null", keep).kind, Kind::done);
}

}  // namespace
}  // namespace converttest
