// Memory that runs out at any allocation of a public entry of the layer, or
// of cRetronData, ends in that entry's out-of-memory answer, never in an
// exception (the guard is noexcept: an escape would end this program), and
// leaves the person's files as they were or as asked.
#include "convert_test_support.h"
#include "failing_new.h"
#include "Layout.h"

namespace converttest {
namespace {

using quorvane::Inspection;
using quorvane::ReadJob;

const Bytes kPlain = saveLike(3000, 7, 64, 64);
const std::string kOut = "Zelda.out";

// A status of cRetronData, as an outcome's kind.
Outcome ofStatus(int32_t status) {
    Outcome o;
    o.status = status;
    o.kind = status == RETRON_OK ? Kind::done : status == RETRON_ERR_MEMORY ? Kind::noMemory : Kind::systemError;
    return o;
}

// A text (or list) entry: its answer, or none at all when memory ran out.
Outcome ofAnswer(bool same, bool empty) {
    Outcome o;
    o.kind = same ? Kind::done : empty ? Kind::noMemory : Kind::systemError;
    return o;
}

bool plainOrWrapped(const std::string& path, const Bytes& plain) {
    const Bytes there = readBytes(path);
    Bytes inside;
    return there == plain || (unwrap(there, inside) && inside == plain);
}

bool absentOr(const std::string& path, const std::function<bool(const Bytes&)>& complete) {
    return !fs::exists(path) || complete(readBytes(path));
}

bool wraps(const Bytes& container, const Bytes& plain) {
    Bytes inside;
    return unwrap(container, inside) && inside == plain;
}

// The layer's out-of-memory answer; where a call of the system's ran out,
// its error number tells it.
bool saysOutOfMemory(const Outcome& o) {
    return o.kind == Kind::noMemory || (o.kind == Kind::systemError && o.sysError == ENOMEM);
}

bool sameAsPlain(const uint8_t* block, int32_t size) {
    return static_cast<size_t>(size) == kPlain.size() && std::memcmp(block, kPlain.data(), kPlain.size()) == 0;
}

struct Entry {
    std::string what;
    std::function<void()> arrange;            // the files before, made while memory lasts
    std::function<Outcome()> run;             // the call, while allocations fail
    std::function<bool()> filesAsAllowed;     // afterwards, whatever the outcome
    bool tells = false;                       // its outcome has a sentence, which names `shown`
    std::string shown = kSave;
};

std::vector<Entry> entries() {
    const auto plainSave = [] { writeBytes(kSave, kPlain); };
    const auto container = [] { writeBytes(kSave, compressedOf(kPlain)); };
    const auto saveKept = [] { return readBytes(kSave) == kPlain; };
    const auto containerKept = [] { return readBytes(kSave) == compressedOf(kPlain); };
    const auto outputPlain = [] { return absentOr(kOut, [](const Bytes& b) { return b == kPlain; }); };
    const Bytes held = compressedOf(kPlain);
    const Inspection seen = quorvane::inspectBytes(kSave, held.data(), held.size());
    const std::string line = quorvane::lineOf(seen);
    // Every argument is made here: the calls below are to allocate nothing of their own.
    const std::vector<std::string> containers = {"a", "b"};
    const std::vector<std::string> outputs = {"x", "x"};
    const std::vector<std::string> shared = quorvane::sharedOutputs(containers, outputs);
    const std::vector<std::string> saves = {kSave};
    const std::vector<ReadJob> jobs = {{kSave, kOut}};
    const std::string longName = "some/folder/A rather long save name.rtn";
    const std::string ext = "srm";
    const std::string plainName = quorvane::plainNameOf(longName, true, ext);
    // A GBA EEPROM save as the console keeps it, and what the layouts make of it.
    Bytes console(quorvane::kGbaBufferSize, 0xFF);
    for (size_t i = 0; i < 512; ++i)
        console[quorvane::kGbaEepromOffset + i] = static_cast<uint8_t>(i * 7);
    quorvane::Layout gba;
    gba.system = quorvane::System::gba;
    const quorvane::LaidOut emulator = quorvane::forEmulator(gba, console.data(), console.size());
    const quorvane::LaidOut back = quorvane::forConsole(gba, emulator.bytes.data(), emulator.bytes.size());
    const std::string recognised = quorvane::recognisedLayout(console.data(), console.size());
    // Refused for want of memory, or the bare answer that needs none.
    const auto noMemory = [](const quorvane::LaidOut& l) {
        return !l.ok && (l.refused.empty() || l.refused.rfind("out of memory", 0) == 0);
    };
    return {
        {"writeInPlace", plainSave, [] { return quorvane::writeInPlace(kSave); },
         [] { return plainOrWrapped(kSave, kPlain); }, true},
        {"writeInPlace, a batch", plainSave,
         [=] {
             std::vector<Outcome> all = quorvane::writeInPlace(saves);
             return all.size() == 1 ? std::move(all[0]) : ofAnswer(false, all.empty());
         },
         [] { return plainOrWrapped(kSave, kPlain); }, true},
        {"readOut", container, [] { return quorvane::readOut(kSave, kOut); },
         [=] { return containerKept() && outputPlain(); }, true},
        {"readOut, a batch", container,
         [=] {
             std::vector<Outcome> all = quorvane::readOut(jobs);
             return all.size() == 1 ? std::move(all[0]) : ofAnswer(false, all.empty());
         },
         [=] { return containerKept() && outputPlain(); }, true},
        {"readOut of bytes held", [] {},
         [=] { return quorvane::readOut(kSave, held.data(), held.size(), kOut, {}); }, outputPlain, true},
        {"writeTo", plainSave, [] { return quorvane::writeTo(kSave, kOut); },
         [=] { return saveKept() && absentOr(kOut, [](const Bytes& b) { return wraps(b, kPlain); }); }, true},
        {"writeBlank", [] {}, [] { return quorvane::writeBlank(kOut, {64, 0xFF}); },
         [] { return absentOr(kOut, [](const Bytes& b) { return wraps(b, Bytes(64, 0xFF)); }); }, true, kOut},
        {"readPlain", container, [] { return quorvane::readPlain(kSave).outcome; }, containerKept, true},
        {"inspect", container, [] { return quorvane::inspect(kSave).outcome; }, containerKept, true},
        {"plainSizeOf", plainSave,
         [] {
             uint32_t bytes = 1;
             Outcome o = quorvane::plainSizeOf(kSave, &bytes);
             return o.ok() == (bytes == kPlain.size()) ? std::move(o) : ofAnswer(false, false);
         },
         saveKept, true},
        {"containerOf", [] {}, [] { return quorvane::containerOf(kSave, kPlain.data(), kPlain.size()).outcome; },
         [] { return true; }, true},
        {"plainOf", [] {}, [=] { return quorvane::plainOf(kSave, kOut, held.data(), held.size()).outcome; },
         [] { return true; }, true},
        {"inspectBytes", [] {}, [=] { return quorvane::inspectBytes(kSave, held.data(), held.size()).outcome; },
         [] { return true; }, true},
        {"lineOf", [] {},
         [=] {
             const std::string got = quorvane::lineOf(seen);
             return ofAnswer(got == line, got.empty());
         },
         [] { return true; }},
        {"plainNameOf", [] {},
         [=] {
             const std::string got = quorvane::plainNameOf(longName, true, ext);
             return ofAnswer(got == plainName, got.empty());
         },
         [] { return true; }},
        {"sharedOutputs", [] {},
         [=] {
             const std::vector<std::string> got = quorvane::sharedOutputs(containers, outputs);
             // Out of memory, every read is refused, or there is no list at all.
             const bool refusedAll = got.size() == 2 && !got[0].empty() && !got[1].empty();
             return ofAnswer(got == shared, got.empty() || refusedAll);
         },
         [] { return true; }},
        {"forEmulator", [] {},
         [=] {
             const quorvane::LaidOut got = quorvane::forEmulator(gba, console.data(), console.size());
             return ofAnswer(got.ok && got.bytes == emulator.bytes && got.said == emulator.said, noMemory(got));
         },
         [] { return true; }},
        {"forConsole", [] {},
         [=] {
             const quorvane::LaidOut got = quorvane::forConsole(gba, emulator.bytes.data(), emulator.bytes.size());
             return ofAnswer(got.ok && got.bytes == back.bytes && got.said == back.said, noMemory(got));
         },
         [] { return true; }},
        {"recognisedLayout", [] {},
         [=] {
             const std::string got = quorvane::recognisedLayout(console.data(), console.size());
             return ofAnswer(got == recognised, got.empty());
         },
         [] { return true; }},
        {"cRetronData::write", plainSave, [] { return ofStatus(cRetronData(kSave.c_str()).write(kSave.c_str(), true)); },
         [] { return plainOrWrapped(kSave, kPlain); }},
        {"cRetronData::read into a file", container,
         [] { return ofStatus(cRetronData(kSave.c_str()).read(kOut.c_str())); },
         [=] { return containerKept() && outputPlain(); }},
        {"cRetronData::read into a block", container,
         [] {
             uint8_t* block = nullptr;
             int32_t size = 0;
             const int32_t status = cRetronData(kSave.c_str()).read(&block, &size);
             const bool whole = status != RETRON_OK || (block != nullptr && sameAsPlain(block, size));
             std::free(block);
             return whole ? ofStatus(status) : ofAnswer(false, false);
         },
         containerKept},
        {"cRetronData::readFile", plainSave,
         [] {
             uint8_t* block = nullptr;
             int32_t size = 0;
             const bool read = cRetronData::readFile(kSave.c_str(), &block, &size);
             const bool whole = !read || sameAsPlain(block, size);
             if (read)
                 std::free(block);
             return whole ? ofStatus(read ? RETRON_OK : RETRON_ERR_MEMORY) : ofAnswer(false, false);
         },
         saveKept},
    };
}

class OutOfMemory : public ConvertTest {};

// Allocation k fails, and every one after it, or only that one: k from the
// first until the entry no longer reaches it. With memory to spare after the
// failure, an outcome that failed says so in a sentence.
TEST_F(OutOfMemory, EveryPublicEntryAnswersInsteadOfThrowing) {
    for (const Entry& e : entries()) {
        for (const bool onlyThatOne : {false, true}) {
            bool reachedTheEnd = false;
            for (long first = 0; first < 5000 && !reachedTheEnd; ++first) {
                SCOPED_TRACE(e.what + (onlyThatOne ? ", allocation " : ", allocations from ") + std::to_string(first) +
                             " failing");
                clearDir();
                e.arrange();
                Outcome o;
                bool refused = false;
                {
                    const FailingNew failing(first, onlyThatOne);
                    o = e.run();
                    refused = failing.refused();
                }
                reachedTheEnd = !refused;
                if (refused) {
                    EXPECT_TRUE(o.ok() || saysOutOfMemory(o)) << o.sentence;
                } else {
                    EXPECT_TRUE(o.ok()) << o.sentence;
                }
                if (first == 0 && refused && !onlyThatOne) {
                    EXPECT_EQ(o.kind, Kind::noMemory) << "the first allocation failed, yet it worked";
                }
                if (onlyThatOne && e.tells && !o.ok()) {
                    EXPECT_TRUE(o.sentence == e.shown + ": out of memory" ||
                                o.sentence == e.shown + ": cannot be read (Cannot allocate memory)")
                        << o.sentence;
                }
                EXPECT_TRUE(e.filesAsAllowed());
            }
            EXPECT_TRUE(reachedTheEnd) << e.what << " allocates without end";
        }
    }
}

}  // namespace
}  // namespace converttest
