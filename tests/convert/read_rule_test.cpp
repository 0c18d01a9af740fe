// Which of NAME and NAME.sav a read takes: one rule, whichever way the save
// is read. Every row goes through readOut, readPlain, inspect and the file
// object's read, which must all take the same file and change neither.
#include "convert_test_support.h"

#include <cstdlib>

#include "RetronData.h"

namespace converttest {
namespace {

// kA and kB differ in content and in length, 20000 against 18000 bytes, so a read that took the
// wrong file cannot give the expected result.
const Bytes kA = saveLike(20000, 41, 512, 128);
const Bytes kB = saveLike(18000, 42, 512, 128);
const std::string kOut = "Zelda.out";

enum class Takes { save, workFile };

// One state of the folder and the answer expected from every way of reading. The status is that of
// the file taken, so a row may well expect an error although the other file would read.
struct Row {
    const char* what;
    std::function<void()> make;
    Takes takes;
    int32_t status;  // of the read of the file taken
    Bytes plain;     // what it gives when that is 0
};

// A container that breaks off inside its payload: a conversion that stopped.
Bytes cutShort(const Bytes& plain) {
    // Half of the container keeps the header whole, so the file is still recognisable but its
    // payload is incomplete.
    Bytes c = compressedOf(plain);
    c.resize(c.size() / 2);
    return c;
}

Bytes crcOff(const Bytes& plain) {
    // Stored and not compressed, so the payload stays readable and the flipped bit in the header
    // is the only thing wrong.
    Bytes c = storedContainer(plain);
    c[20] ^= 1;
    return c;
}

std::vector<Row> rows() {
    // The rule in these rows: NAME.sav is taken when NAME is missing or holds exactly the plain
    // bytes that NAME.sav wraps, and then only as a complete regular file. Otherwise NAME is
    // taken, even where that makes the read fail.
    return {
        {"X good, X.sav a container of other data",
         [] {
             writeBytes(kSave, compressedOf(kA));
             writeBytes(kWork, compressedOf(kB));
         },
         Takes::save, RETRON_OK, kA},
        {"X missing", [] { writeBytes(kWork, compressedOf(kA)); }, Takes::workFile, RETRON_OK, kA},
        {"X holding exactly the plain bytes X.sav wraps",
         [] {
             // Taking X.sav loses nothing here, as it holds the same data as X, already in its
             // container.
             writeBytes(kSave, kA);
             writeBytes(kWork, compressedOf(kA));
         },
         Takes::workFile, RETRON_OK, kA},
        {"X plain, X.sav a container of other data",
         [] {
             // X is no container, so the read fails. It must not turn to X.sav instead, which
             // would hand over the data of another save.
             writeBytes(kSave, kA);
             writeBytes(kWork, compressedOf(kB));
         },
         Takes::save, RETRON_ERR_INVALID, {}},
        {"X good, X.sav cut short",
         [] {
             writeBytes(kSave, compressedOf(kA));
             writeBytes(kWork, cutShort(kB));
         },
         Takes::save, RETRON_OK, kA},
        {"X good, X.sav with a wrong CRC-32",
         [] {
             writeBytes(kSave, compressedOf(kA));
             writeBytes(kWork, crcOff(kB));
         },
         Takes::save, RETRON_OK, kA},
        {"X plain, X.sav its container cut short",
         [] {
             // Made from the same data as X, but broken off, so it cannot show that it wraps all
             // of X and is not taken.
             writeBytes(kSave, kA);
             writeBytes(kWork, cutShort(kA));
         },
         Takes::save, RETRON_ERR_INVALID, {}},
        {"X good, X.sav a FIFO",
         [] {
             // A FIFO without a writer: a read that opened it in the ordinary blocking way would
             // wait here for ever.
             writeBytes(kSave, compressedOf(kA));
             ASSERT_EQ(mkfifo(kWork.c_str(), 0600), 0);
         },
         Takes::save, RETRON_OK, kA},
        {"X good, X.sav a link to a container of other data",
         [] {
             writeBytes(kSave, compressedOf(kA));
             writeBytes("other.srm", compressedOf(kB));
             ASSERT_EQ(symlink("other.srm", kWork.c_str()), 0);
         },
         Takes::save, RETRON_OK, kA},
        // No conversion builds its work file through a link: one there is
        // somebody else's file, even where it would fit.
        {"X plain, X.sav a link to its very container",
         [] {
             writeBytes(kSave, kA);
             writeBytes("other.srm", compressedOf(kA));
             ASSERT_EQ(symlink("other.srm", kWork.c_str()), 0);
         },
         Takes::save, RETRON_ERR_INVALID, {}},
        {"X missing, X.sav a link to a container",
         [] {
             // Even with no X to read, the link is not followed; the answer is the error for the
             // missing X.
             writeBytes("other.srm", compressedOf(kA));
             ASSERT_EQ(symlink("other.srm", kWork.c_str()), 0);
         },
         Takes::save, RETRON_ERR_FILE, {}},
    };
}

class ReadRule : public ConvertTest {};

TEST_F(ReadRule, EveryReadTakesTheSameFile) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.what);
        clearDir();
        row.make();
        const bool fromWork = row.takes == Takes::workFile;
        const bool reads = row.status == RETRON_OK;
        const auto before = treeOf(dir_);
        std::vector<std::pair<std::string, Bytes>> bytesBefore;
        // FIFOs are left out, because reading one to remember its bytes would block the test
        // itself.
        for (const auto& name : before)
            if (!isFifo(name))
                bytesBefore.emplace_back(name, readBytes(name));

        const Outcome o = quorvane::readOut(kSave, kOut);
        EXPECT_EQ(o.status, row.status) << "readOut: " << o.sentence;
        EXPECT_EQ(o.ok(), reads) << "readOut: " << o.sentence;
        // The flag tells where the bytes came from, so it is expected only when the read gave
        // some.
        EXPECT_EQ(o.fromWorkFile, reads && fromWork) << "readOut";
        if (reads) {
            EXPECT_EQ(readBytes(kOut), row.plain) << "readOut";
        } else {
            EXPECT_FALSE(present(kOut)) << "readOut";
        }
        // The output has to go before the next reads, since the folder is compared below with the
        // listing taken before the first one.
        std::remove(kOut.c_str());

        const quorvane::Plain p = quorvane::readPlain(kSave);
        EXPECT_EQ(p.outcome.status, row.status) << "readPlain: " << p.outcome.sentence;
        EXPECT_EQ(p.outcome.fromWorkFile, reads && fromWork) << "readPlain";
        EXPECT_EQ(p.bytes, row.plain) << "readPlain";

        EXPECT_EQ(quorvane::inspect(kSave).workFileWins, fromWork) << "inspect";

        // The file object hands back a block that the caller must release with std::free. It
        // starts as null, so that the free below does nothing if a failed read leaves it
        // untouched.
        uint8_t* block = nullptr;
        int32_t size = 0;
        const int32_t status = cRetronData(kSave.c_str()).read(&block, &size);
        EXPECT_EQ(status, row.status) << "cRetronData::read";
        if (status == RETRON_OK) {
            EXPECT_EQ(Bytes(block, block + size), row.plain) << "cRetronData::read";
        }
        std::free(block);

        // Checked after all four reads, so a work file removed or a save replaced by one of them
        // shows up here.
        EXPECT_EQ(treeOf(dir_), before) << "a read added or removed a file";
        for (const auto& [name, bytes] : bytesBefore)
            EXPECT_EQ(readBytes(name), bytes) << name << " was changed by a read";
    }
}

}  // namespace
}  // namespace converttest
