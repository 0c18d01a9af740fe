// The work file and the atomic output change owners: the new one holds the
// file, its lock and its temporary; the old one holds nothing, and going
// away does nothing to them.
#include "convert_test_support.h"

#include "AtomicOutput.h"
#include "RetronFormat.h"
#include "WorkFile.h"

namespace converttest {
namespace {

using quorvane::AtomicOutput;
using quorvane::WorkFile;

const Bytes kPlain = saveLike(5000, 4, 64, 64);

quorvane::Result writing(FILE* out, const Bytes& bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size())
        return quorvane::systemFailure(Role::output, EIO);
    return {};
}

class Moves : public ConvertTest {};

TEST_F(Moves, AWorkFileKeepsItsLockThroughAMove) {
    std::optional<WorkFile> first(std::in_place, kWork);
    ASSERT_TRUE(first->claim().ok());
    WorkFile moved(std::move(*first));
    first.reset();  // the one moved from goes
    EXPECT_TRUE(fs::exists(kWork));
    EXPECT_GE(moved.descriptor(), 0);
    WorkFile other(kWork);
    EXPECT_EQ(other.claim().fault, retron::Fault::busy) << "the lock went with the old owner";

    // Assigned over another claim: that one's lock is let go, this one's kept.
    const std::string second = "Other.srm.sav";
    WorkFile target(second);
    ASSERT_TRUE(target.claim().ok());
    target = std::move(moved);
    WorkFile again(second);
    EXPECT_TRUE(again.claim().ok()) << "the lock of the file assigned over is still held";
    EXPECT_EQ(WorkFile(kWork).claim().fault, retron::Fault::busy);

    // Only the owner's discard removes the file it made.
    moved.discard();
    EXPECT_TRUE(fs::exists(kWork));
    target.discard();
    EXPECT_FALSE(fs::exists(kWork));
}

TEST_F(Moves, AWorkFileFilledAndMovedIsCommitted) {
    writeBytes(kSave, kPlain);
    WorkFile work(kWork);
    ASSERT_TRUE(work.claim().ok());
    t_retronDataHdr header = retron::headerFor(static_cast<uint32_t>(kPlain.size()), true);
    retron::MemorySource plain(kPlain.data(), kPlain.size());
    ASSERT_TRUE(work.fill(&header, plain).ok());
    WorkFile moved(std::move(work));
    ASSERT_TRUE(moved.commit(kSave).ok());
    work.discard();  // moved from: nothing of it is left to remove
    moved.discard();
    EXPECT_EQ(unwrapped(kSave), kPlain);
    EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{kSave});
}

// Prepared, moved and placed, for every way the temporary can wait.
TEST_F(Moves, AnAtomicOutputIsPlacedByItsNewOwner) {
    for (const bool parked : {false, true}) {
        SCOPED_TRACE(parked ? "parked" : "open");
        clearDir();
        std::optional<AtomicOutput> first(std::in_place);
        ASSERT_TRUE(first->prepare(kSave, [](FILE* out) { return writing(out, kPlain); }, platform::Durable::now).ok());
        if (parked) {
            ASSERT_TRUE(first->park().ok());
        }
        AtomicOutput moved(std::move(*first));
        first.reset();
        ASSERT_TRUE(moved.place(false, platform::Durable::now).ok());
        EXPECT_EQ(readBytes(kSave), kPlain);
        EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{kSave}) << "a temporary left behind";
    }
}

TEST_F(Moves, AnAtomicOutputAssignedOverDropsTheOldTemporary) {
    const Bytes other = randomBytes(300, 9);
    AtomicOutput source;
    ASSERT_TRUE(source.prepare(kSave, [](FILE* out) { return writing(out, kPlain); }, platform::Durable::now).ok());
    AtomicOutput target;
    ASSERT_TRUE(target.prepare("Other.srm", [&](FILE* out) { return writing(out, other); }, platform::Durable::now).ok());
    target = std::move(source);
    ASSERT_TRUE(target.place(false, platform::Durable::now).ok());
    EXPECT_EQ(readBytes(kSave), kPlain);
    EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{kSave}) << "the temporary assigned over was kept";
}

}  // namespace
}  // namespace converttest
