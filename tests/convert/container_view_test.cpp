// Inspecting a file: what its header says, whether its payload decodes and
// matches its CRC-32, and whether a read would take NAME.sav instead.
#include "convert_test_support.h"

namespace converttest {
namespace {

using quorvane::inspect;
using quorvane::Inspection;

// Both constants are built at start-up in the order they stand here, so kPlain has to come first:
// kStream is compressed from it. The compressed rows pair this one stream with headers made from
// the same bytes.
const Bytes kPlain = saveLike(20000, 21, 512, 128);
const Bytes kStream = zCompress(kPlain);

// Compares field by field with EXPECT, so one wrong header reports each field that differs instead
// of stopping at the first.
void expectHeader(const quorvane::ContainerHeader& got, const Hdr& want) {
    EXPECT_EQ(got.magic, want.magic);
    EXPECT_EQ(got.version, want.version);
    EXPECT_EQ(got.flags, want.flags);
    EXPECT_EQ(got.unpackedSize, want.unpackedSize);
    EXPECT_EQ(got.packedSize, want.packedSize);
    EXPECT_EQ(got.dataOffset, want.dataOffset);
    EXPECT_EQ(got.crc, want.crc);
}

// decodes and crcMatches are separate answers: a payload can unpack to its full size and still
// fail its checksum, and then only the second is false.
struct InspectCase {
    std::string what;
    Bytes file;
    bool hasHeader;
    Hdr header;  // when hasHeader
    bool decodes;
    bool crcMatches;
    Kind kind;
};

class Inspect : public ConvertTest {};

TEST_F(Inspect, TellsWhatTheFileHolds) {
    const Hdr stored = storedHdr(kPlain);
    const Hdr packed = packedHdr(kPlain, kStream);
    // Flipping one bit of the stored checksum leaves the stream itself intact, so this row must
    // decode and yet report crcMismatch.
    Hdr otherCrc = packed;
    otherCrc.crc ^= 0x00010000u;
    Hdr storedOtherCrc = stored;
    storedOtherCrc.crc += 1;
    Hdr v2 = stored;
    v2.version = 2;
    // The header takes 24 bytes, and the row below puts 16 filler bytes after it, so the payload
    // starts at 24 + 16 = 40. A reader that assumed the payload follows the header directly would
    // take the filler for data.
    Hdr offset = stored;
    offset.dataOffset = 40;
    const Bytes whole = compressedContainer(kPlain, kStream);
    // A readable header is reported even when the payload is refused, as in the cut and version 2
    // rows. The 20-byte row still begins like a container but ends inside the 24-byte header, so
    // it counts as tooShort and not as notAContainer.
    const std::vector<InspectCase> cases = {
        {"stored", storedContainer(kPlain), true, stored, true, true, Kind::done},
        {"compressed", whole, true, packed, true, true, Kind::done},
        {"payload after a gap", concat({headerBytes(offset), Bytes(16, 0xEE), kPlain}), true, offset, true, true,
         Kind::done},
        {"compressed, another CRC-32", concat(headerBytes(otherCrc), kStream), true, otherCrc, true, false,
         Kind::crcMismatch},
        {"stored, another CRC-32", concat(headerBytes(storedOtherCrc), kPlain), true, storedOtherCrc, true, false,
         Kind::crcMismatch},
        {"compressed, cut short", Bytes(whole.begin(), whole.end() - 100), true, packed, false, false,
         Kind::cutShort},
        {"header alone", headerBytes(stored), true, stored, false, false, Kind::cutShort},
        {"version 2", concat(headerBytes(v2), kPlain), true, v2, false, false, Kind::badVersion},
        {"a plain save", kPlain, false, {}, false, false, Kind::notAContainer},
        {"shorter than a header", Bytes(whole.begin(), whole.begin() + 20), false, {}, false, false, Kind::tooShort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clearDir();
        writeBytes(kSave, c.file);
        const Inspection in = inspect(kSave);
        EXPECT_EQ(in.outcome.kind, c.kind) << in.outcome.sentence;
        EXPECT_EQ(in.hasHeader, c.hasHeader);
        // Without a header the contents of in.header are left unchecked.
        if (c.hasHeader)
            expectHeader(in.header, c.header);
        EXPECT_EQ(in.decodes, c.decodes);
        EXPECT_EQ(in.crcMatches, c.crcMatches);
        // The work file's name is filled in even though no such file exists here.
        EXPECT_EQ(in.workFile, kWork);
        EXPECT_FALSE(in.workFileExists);
        EXPECT_FALSE(in.workFileWins);
        EXPECT_EQ(readBytes(kSave), c.file) << "inspecting changed the file";
        // The folder was emptied before the save was written, so any other entry would be
        // something the inspection itself created, such as a work file.
        EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{kSave});
    }
}

// The work file is told about, and which file a read would take: only the
// container of the plain save beside it wins. The inspection itself is
// always of NAME.
TEST_F(Inspect, TellsOfTheWorkFileBesideIt) {
    const Bytes whole = compressedOf(kPlain);
    // Each row gives a label, a step that puts something at the work name, whether that name then
    // counts as existing, and whether it wins beside a plain save. The dangling link counts as
    // existing although its target does not, so the name itself must be looked at without
    // following the link.
    const std::vector<std::tuple<std::string, std::function<void()>, bool, bool>> cases = {
        {"none", [] {}, false, false},
        {"a container of other data", [] { writeBytes(kWork, storedContainer(saveLike(300, 2))); }, true, false},
        {"the container of the plain save", [] { writeBytes(kWork, storedContainer(kPlain)); }, true, true},
        {"empty", [] { writeBytes(kWork, {}); }, true, false},
        {"cut short", [=] { writeBytes(kWork, Bytes(whole.begin(), whole.end() - 1)); }, true, false},
        {"a file of the person's", [] { writeBytes(kWork, kPlain); }, true, false},
        {"a folder", [] { mkdir(kWork.c_str(), 0755); }, true, false},
        {"a dangling link", [] { symlink("gone", kWork.c_str()); }, true, false},
    };
    // Each row runs twice, because the same work file can win beside the plain save and must lose
    // beside a finished container.
    for (const bool saveIsContainer : {true, false}) {
        for (const auto& [what, make, exists, wins] : cases) {
            SCOPED_TRACE(what + (saveIsContainer ? ", beside a container" : ", beside a plain save"));
            clearDir();
            writeBytes(kSave, saveIsContainer ? whole : kPlain);
            make();
            // Taken after make(), so the comparison at the end covers the work file as well as the
            // save.
            const auto before = treeOf(dir_);
            const Inspection in = inspect(kSave);
            EXPECT_EQ(in.workFile, kWork);
            EXPECT_EQ(in.workFileExists, exists);
            // For example, the container of kPlain gives true beside the plain save and false once
            // the save is itself a container.
            EXPECT_EQ(in.workFileWins, wins && !saveIsContainer);
            EXPECT_EQ(in.outcome.kind, saveIsContainer ? Kind::done : Kind::notAContainer);
            EXPECT_EQ(in.decodes, saveIsContainer);
            EXPECT_EQ(treeOf(dir_), before);
        }
    }
}

// What is no file is told so, without waiting on a FIFO for a writer.
TEST_F(Inspect, TellsWhatIsNoFile) {
    // The last column is the system error expected with the kind. It is 0 for the FIFO, which is
    // refused for its type and not because a system call failed.
    const std::vector<std::tuple<std::string, std::function<void()>, Kind, int>> cases = {
        {"missing", [] {}, Kind::systemError, ENOENT},
        {"a folder", [] { mkdir(kSave.c_str(), 0755); }, Kind::notAFile, EISDIR},
        {"a FIFO", [] { mkfifo(kSave.c_str(), 0644); }, Kind::notRegular, 0},
    };
    for (const auto& [what, make, kind, error] : cases) {
        SCOPED_TRACE(what);
        clearDir();
        make();
        // The child hands back a single number, so the kind travels as a negated status and is
        // compared negated below.
        const int32_t got = inChild([] { return -static_cast<int32_t>(inspect(kSave).outcome.kind); }, 10);
        EXPECT_EQ(got, -static_cast<int32_t>(kind)) << "1000 and up: killed by a signal";
        // Called again in this process because the role, the system error and the flags do not fit
        // into the child's one number.
        const Inspection in = inspect(kSave);
        EXPECT_EQ(in.outcome.file, Role::container);
        EXPECT_EQ(in.outcome.sysError, error);
        EXPECT_FALSE(in.hasHeader);
        EXPECT_FALSE(in.decodes);
    }
}

}  // namespace
}  // namespace converttest
