// The conversions on bytes a front end holds must follow the rules of the
// conversions on files exactly: the same refusals, the same sentences, the
// same bytes. Each case runs both ways on one input and compares them.
#include "convert_test_support.h"

namespace converttest {
namespace {

using quorvane::Converted;

// Shared by the inputs and the checks: a read that succeeds must give back exactly these bytes, so
// a container meant to be readable has to be built from this save.
const Bytes kPlain = saveLike(70000, 5, 2048, 300);

// The container comes by value, so the caller's copy stays good for the other cases. Flipping one
// bit always changes the byte at offset 20, whatever it held; the container must be at least 21
// bytes long.
Bytes withCrcFlipped(Bytes container) {
    container[20] ^= 0x01;
    return container;
}

// Offset 4 is the byte right after the four magic bytes at offsets 0 to 3.
Bytes withVersion(Bytes container, uint8_t version) {
    container[4] = version;
    return container;
}

// The text names the case in a failure's trace; the same bytes go to the file and to the call in
// memory.
struct Input {
    std::string what;
    Bytes bytes;
};

// Plain saves, containers good and bad, and bytes that are neither.
std::vector<Input> inputs() {
    const Bytes packed = compressedOf(kPlain);
    const Bytes stored = storedContainer(kPlain);
    // Parentheses in Bytes(n, 0) make n zeros, here 262144 + 7 = 262151, where braces would list
    // elements. A container added here that reads successfully must hold kPlain, or the reading
    // test fails.
    return {
        {"a save", kPlain},
        {"a one-byte save", Bytes{0x42}},
        {"a save of zeros across pieces", Bytes((size_t{1} << 18) + 7, 0)},
        {"an empty file", Bytes{}},
        {"a compressed container", packed},
        {"a stored container", stored},
        {"a container whose CRC-32 is wrong", withCrcFlipped(packed)},
        {"a container of a newer version", withVersion(packed, 9)},
        {"a container cut short", Bytes(packed.begin(), packed.end() - 10)},
        {"only a header's first bytes", Bytes(packed.begin(), packed.begin() + 10)},
        {"the magic and nothing else", Bytes{'R', 'T', 'N', '5'}},
        {"a container with bytes after it", concat(packed, Bytes{1, 2, 3})},
    };
}

class InMemory : public ConvertTest {};

TEST_F(InMemory, WritingFollowsTheRulesOfTheFileInPlace) {
    for (const bool compress : {true, false, {}}) {
        quorvane::WriteOptions options;
        options.compress = compress;
        for (const Input& in : inputs()) {
            SCOPED_TRACE(in.what + (compress ? ", compressed" : ", stored"));
            writeBytes(kSave, in.bytes);
            const Outcome onDisk = quorvane::writeInPlace(kSave, options);
            // Takes the bytes from the input, since the call before may have replaced the file
            // with its container. It gets the same name because the sentences begin with it.
            const Converted held = quorvane::containerOf(kSave, in.bytes.data(), in.bytes.size(), options);
            EXPECT_EQ(held.outcome.kind, onDisk.kind);
            EXPECT_EQ(held.outcome.status, onDisk.status);
            EXPECT_EQ(held.outcome.sentence, onDisk.sentence);
            if (onDisk.ok()) {
                EXPECT_TRUE(held.bytes == readBytes(kSave)) << "not the container the file got";
                Bytes back;
                // Agreement alone would pass if both ways were wrong alike, so the container is
                // also unwrapped and compared with the save.
                EXPECT_TRUE(unwrap(held.bytes, back) && back == in.bytes);
            } else {
                EXPECT_TRUE(held.bytes.empty());
            }
            fs::remove(kSave);
        }
    }
}

// Without force this input is refused as already a container; with it, the container's own bytes
// are wrapped as if they were a save.
TEST_F(InMemory, ForcedWrapsAContainerAsTheFileWould) {
    const Bytes packed = compressedOf(kPlain);
    quorvane::WriteOptions force;
    force.force = true;
    writeBytes(kSave, packed);
    ASSERT_TRUE(quorvane::writeInPlace(kSave, force).ok());
    const Converted held = quorvane::containerOf(kSave, packed.data(), packed.size(), force);
    ASSERT_TRUE(held.outcome.ok()) << held.outcome.sentence;
    EXPECT_TRUE(held.bytes == readBytes(kSave));
}

TEST_F(InMemory, ReadingFollowsTheRulesOfTheFileRead) {
    const std::string output = "Zelda.sav";
    for (const Input& in : inputs()) {
        SCOPED_TRACE(in.what);
        writeBytes(kSave, in.bytes);
        const Outcome onDisk = quorvane::readOut(kSave, output);
        // The output name is passed although nothing is written there: a successful read's
        // sentence names it, as in "read into Zelda.sav".
        const Converted held = quorvane::plainOf(kSave, output, in.bytes.data(), in.bytes.size());
        EXPECT_EQ(held.outcome.kind, onDisk.kind);
        EXPECT_EQ(held.outcome.status, onDisk.status);
        EXPECT_EQ(held.outcome.sentence, onDisk.sentence);
        if (onDisk.ok()) {
            EXPECT_TRUE(held.bytes == readBytes(output)) << "not the save the file got";
            EXPECT_TRUE(held.bytes == kPlain) << "not the save the container holds";
            // What the page's zip takes as the entry's CRC-32, without a pass over the bytes.
            ASSERT_TRUE(held.crc.has_value());
            // The seed 0 starts a fresh zlib checksum, and the cast narrows its wider return type
            // to the 32 bits kept.
            EXPECT_EQ(*held.crc, static_cast<uint32_t>(crc32(0, held.bytes.data(), static_cast<uInt>(held.bytes.size()))));
        } else {
            EXPECT_TRUE(held.bytes.empty());
        }
        fs::remove(kSave);
        // A refused input may leave no output; remove then just returns false. Removing it keeps
        // one case's result from being there for the next.
        fs::remove(output);
    }
}

TEST_F(InMemory, InspectingTellsWhatInfoTells) {
    for (const Input& in : inputs()) {
        SCOPED_TRACE(in.what);
        writeBytes(kSave, in.bytes);
        const quorvane::Inspection onDisk = quorvane::inspect(kSave);
        const quorvane::Inspection held = quorvane::inspectBytes(kSave, in.bytes.data(), in.bytes.size());
        EXPECT_EQ(quorvane::lineOf(held), quorvane::lineOf(onDisk));
        EXPECT_EQ(held.outcome.sentence, onDisk.outcome.sentence);
        // Bytes in memory have no neighbouring file to find.
        EXPECT_FALSE(held.workFileExists);
        fs::remove(kSave);
    }
}

TEST(PlainName, ReplacesTheLastExtensionOnly) {
    // With replace set, "saves/Zelda.sav" loses its folder, then ".sav" gives way to ".srm". A
    // leading dot, as in ".hidden", starts no extension, nor does a dot in a folder's name; an ext
    // of "srm" gains its dot. Without replace, ext is ignored but the folder still goes.
    struct Case {
        std::string container;
        bool replace;
        std::string ext;
        std::string want;
    } cases[] = {
        {"Zelda.srm", true, ".srm", "Zelda.srm"},
        {"saves/Zelda.sav", true, ".srm", "Zelda.srm"},
        {"Mario.World.bin", true, ".sav", "Mario.World.sav"},
        {"NoExtension", true, ".srm", "NoExtension.srm"},
        {".hidden", true, ".srm", ".hidden.srm"},
        {"Zelda.srm", true, "", "Zelda"},
        {"Zelda.sav", true, "srm", "Zelda.srm"},
        {"dir.d/Zelda", true, ".srm", "Zelda.srm"},
        {"saves/Zelda.sav", false, ".srm", "Zelda.sav"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quorvane::plainNameOf(c.container, c.replace, c.ext), c.want) << c.container;
}

}  // namespace
}  // namespace converttest
