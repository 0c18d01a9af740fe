// NAME.sav, the name a conversion builds its container under. Only what an
// interrupted conversion of this very save can have left there may be
// replaced; anything else is the person's and stays as it was, and the save
// then stays plain.
#include "convert_test_support.h"

namespace converttest {
namespace {

using quorvane::writeInPlace;

const Bytes kPlain = saveLike(40000, 2, 512, 128);
const Bytes kStream = zCompress(kPlain);

Bytes firstBytes(const Bytes& b, size_t n) {
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

Bytes headerWith(const std::function<void(Hdr&)>& change) {
    Hdr h = packedHdr(kPlain, kStream);
    change(h);
    return concat(headerBytes(h), kStream);
}

// What the person would find at NAME.sav afterwards, when it is kept.
struct Left {
    std::string what;
    std::function<void()> make;
    std::function<void()> expectKept;
};

Left regular(const std::string& what, const Bytes& bytes) {
    return {what, [=] { writeBytes(kWork, bytes); }, [=] { EXPECT_EQ(readBytes(kWork), bytes); }};
}

// The header a conversion of a save of kPlain's size (and `more` bytes)
// starts its work file with: compressed, no packed bytes, no CRC-32 yet.
Hdr unfinished(uint32_t more) {
    Hdr h = packedHdr(kPlain, kStream);
    h.unpackedSize += more;
    h.packedSize = 0;
    h.crc = 0;
    return h;
}

class WorkFileRule : public ConvertTest {};

// Unfinished conversions of this save: whatever state the crash left, the
// next conversion takes the name over and finishes.
TEST_F(WorkFileRule, AnUnfinishedConversionOfThisSaveIsReplaced) {
    const Bytes whole = compressedOf(kPlain);
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"empty", {}},
        {"only the header", firstBytes(whole, 24)},
        {"payload cut short", firstBytes(whole, 24 + kStream.size() / 2)},
        {"complete, not yet renamed", whole},
        {"stored, cut short", firstBytes(storedContainer(kPlain), 24 + 1000)},
        {"followed by junk", concat(whole, randomBytes(500, 3))},
        // What a conversion writes first, before the CRC-32 is known.
        {"the first header", headerBytes(unfinished(0))},
        {"the first header and some payload", concat(headerBytes(unfinished(0)), firstBytes(kStream, 999))},
    };
    for (const auto& [what, bytes] : cases) {
        for (const bool compress : {true, false, {}}) {
            SCOPED_TRACE(what + (compress ? ", compressing" : ", storing"));
            clearDir();
            writeBytes(kSave, kPlain);
            writeBytes(kWork, bytes);
            const Outcome o = writeInPlace(kSave, {compress, false, {}});
            EXPECT_EQ(o.kind, Kind::done) << o.sentence;
            const Bytes after = readBytes(kSave);
            Bytes plain;
            EXPECT_TRUE(unwrap(after, plain));
            EXPECT_EQ(plain, kPlain);
            EXPECT_EQ(isCompressed(after), compress);
            EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{kSave}) << "NAME.sav left behind";
        }
    }
}

// Anything else is kept byte for byte (or as the link, FIFO or folder it
// is), and the save is not touched.
TEST_F(WorkFileRule, AnythingElseIsInTheWay) {
    const Bytes other = saveLike(40000, 77, 512, 128);
    const std::vector<Left> cases = {
        regular("a file of the person's", Bytes{'n', 'o', 't', 'e', 's', '\n'}),
        regular("a container of other data", compressedOf(other)),
        regular("a header announcing another size", headerWith([](Hdr& h) { h.unpackedSize += 1; })),
        regular("a header announcing another CRC-32", headerWith([](Hdr& h) { h.crc ^= 0x80000000u; })),
        regular("a conversion's first header for a save of another size", headerBytes(unfinished(1))),
        regular("a conversion's first header, stored", [] {
            Hdr h = unfinished(0);
            h.flags = 0;
            return headerBytes(h);
        }()),
        regular("this save's size and CRC-32 without the magic", headerWith([](Hdr& h) { h.magic ^= 1; })),
        regular("10 bytes of this save's header", firstBytes(compressedOf(kPlain), 10)),
        regular("23 bytes of this save's header", firstBytes(compressedOf(kPlain), 23)),
        {"a link to an unfinished conversion of this save",
         [] {
             writeBytes("elsewhere", firstBytes(compressedOf(kPlain), 24));
             ASSERT_EQ(symlink("elsewhere", kWork.c_str()), 0);
         },
         [] {
             EXPECT_EQ(linkText(kWork), "elsewhere");
             EXPECT_EQ(readBytes("elsewhere"), firstBytes(compressedOf(kPlain), 24));
         }},
        // Writing into it would write into the person's other name for it.
        {"another name of a file holding an unfinished conversion of this save",
         [] {
             writeBytes("theirs", compressedOf(kPlain));
             ASSERT_EQ(link("theirs", kWork.c_str()), 0);
         },
         [] { EXPECT_EQ(readBytes("theirs"), compressedOf(kPlain)); }},
        {"a dangling link", [] { ASSERT_EQ(symlink("nothing-here", kWork.c_str()), 0); },
         [] { EXPECT_EQ(linkText(kWork), "nothing-here"); }},
        {"a FIFO", [] { ASSERT_EQ(mkfifo(kWork.c_str(), 0644), 0); }, [] { EXPECT_TRUE(isFifo(kWork)); }},
        {"a folder",
         [] {
             ASSERT_EQ(mkdir(kWork.c_str(), 0755), 0);
             writeBytes(kWork + "/inside", {7});
         },
         [] {
             EXPECT_TRUE(isFolder(kWork));
             EXPECT_EQ(readBytes(kWork + "/inside"), Bytes{7});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clearDir();
        writeBytes(kSave, kPlain);
        c.make();
        const auto before = treeOf(dir_);
        const Outcome o = writeInPlace(kSave);
        EXPECT_EQ(o.kind, Kind::workFileInTheWay) << o.sentence;
        EXPECT_EQ(o.file, Role::workFile);
        EXPECT_EQ(o.path, kWork);
        EXPECT_EQ(readBytes(kSave), kPlain) << "the save did not stay plain";
        c.expectKept();
        EXPECT_EQ(treeOf(dir_), before) << "something was added or removed";
    }
}

// Also when the save already is a container: the person's file is still
// not the layer's to remove, whatever the save turns out to be.
TEST_F(WorkFileRule, APersonsFileStaysBesideAContainerToo) {
    const Bytes container = compressedOf(kPlain);
    writeBytes(kSave, container);
    writeBytes(kWork, {'x'});
    const Outcome o = writeInPlace(kSave);
    EXPECT_TRUE(o.kind == Kind::alreadyContainer || o.kind == Kind::workFileInTheWay) << o.sentence;
    EXPECT_EQ(readBytes(kSave), container);
    EXPECT_EQ(readBytes(kWork), Bytes{'x'});
}

}  // namespace
}  // namespace converttest
