// A full disk under a batch, in process: conversions in place, reads and
// writes into a folder, of twenty files at once, on one thread and on
// several. The disk is full at each call that a full disk can fail in turn
// (ENOSPC), each call does half its work before it (half), and then the disk
// has room for every byte count up to what the batch writes, and no file
// left. Each file is then done or left as it was, each failure says the disk
// is full, nothing is lost or left behind, and the batch run again with room
// finishes them all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "in_fake.h"

namespace faulttest {
namespace {

using Fault = FakeFiles::Fault;
using quorvane::Outcome;

const char* nameOf(Way way) {
    return way == Way::convert ? "convert" : way == Way::read ? "read" : "write_to";
}

// The calls a full disk can fail: those that take room for bytes or names.
bool takesRoom(const std::string& call) {
    static const char* const kinds[] = {"write ",    "createExclusive ", "createUnnamed ", "openWorkFile ",
                                        "replace ",  "placeNew ",        "linkNew ",       "addName ",
                                        "syncFile ", "syncVolume",       "makeFolders ",   "copyMetadata ",
                                        "close "};
    return std::any_of(std::begin(kinds), std::end(kinds), [&](const char* k) { return call.rfind(k, 0) == 0; });
}

// A failure of the full disk's making says so: the layer's status for a file
// fault, and no other cause given.
std::string wrongFailures(const std::vector<Outcome>& outcomes) {
    std::string wrong;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const Outcome& o = outcomes[i];
        if (o.failed() && (o.status != RETRON_ERR_FILE || (o.sysError != 0 && o.sysError != ENOSPC)))
            wrong += std::to_string(i) + ": " + o.sentence + "; ";
    }
    return wrong;
}

long failures(const std::vector<Outcome>& outcomes) {
    return std::count_if(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.failed(); });
}

// What any run must leave, then the next run with room.
void judge(const BatchFiles& batch, const std::vector<Outcome>& outcomes, int threads, bool workFilesMayRemain) {
    ASSERT_EQ(outcomes.size(), static_cast<size_t>(BatchFiles::kFiles));
    EXPECT_EQ(batch.lost(), "") << "data lost";
    EXPECT_EQ(batch.broken(BatchFiles::toldOf(outcomes)), "");
    EXPECT_EQ(wrongFailures(outcomes), "");
    EXPECT_EQ(batch.strays(false, workFilesMayRemain), "");
    EXPECT_EQ(inFake()->openCount(), 0u) << "a descriptor left open";

    inFake()->setCapacity(UINT64_MAX);
    inFake()->arm(0, Fault::none);
    const std::vector<Outcome> next = batch.outcomes(threads);
    EXPECT_EQ(failures(next), 0) << "retry with room: " << wrongFailures(next);
    EXPECT_EQ(batch.broken(BatchFiles::toldOf(next)), "") << "retry with room";
    EXPECT_EQ(batch.strays(false, false), "") << "retry with room";
}

long total = 0;

class FakeBatchDiskFull : public ::testing::TestWithParam<std::tuple<Way, int>> {
protected:
    BatchFiles batch_{kDir + "/batch", std::get<0>(GetParam())};
    int threads_ = std::get<1>(GetParam());
};

// ENOSPC at each call that takes room, and half of each call's work; with
// threads the calls come in another order each run, so on until the fault
// no longer comes.
TEST_P(FakeBatchDiskFull, FullAtEveryCall) {
    SCOPED_TRACE(std::string(nameOf(batch_.way)) + " on " + std::to_string(threads_) + " thread(s)");
    for (const Fault how : {Fault::fail, Fault::half}) {
        const auto among = [how](const std::string& call) { return how == Fault::half || takesRoom(call); };
        long dry = 0;
        {
            InFake run;
            batch_.setup();
            run.fake().armAmong(0, Fault::none, 0, among);
            const std::vector<Outcome> outcomes = batch_.outcomes(threads_);
            dry = run.fake().amongCalls();
            ASSERT_EQ(failures(outcomes), 0) << wrongFailures(outcomes);
        }
        long tried = 0;
        for (long at = 1;; at += batchStride()) {
            InFake run;
            batch_.setup();
            run.fake().armAmong(at, how, ENOSPC, among);
            const std::vector<Outcome> outcomes = batch_.outcomes(threads_);
            if (!run.fake().faulted()) {
                EXPECT_GT(at, threads_ == 1 ? dry : 1) << "the fault was never injected";
                break;
            }
            const std::string call = run.fake().faultedCall();
            SCOPED_TRACE(std::string(how == Fault::fail ? "ENOSPC" : "half") + " at call " + std::to_string(at) +
                         " of those taken (" + call + ")");
            ++tried;
            // A write the disk stopped short fails its file, and says why.
            if (call.rfind("write ", 0) == 0) {
                EXPECT_TRUE(std::any_of(outcomes.begin(), outcomes.end(),
                                        [](const Outcome& o) { return o.failed() && o.sysError == ENOSPC; }))
                    << "no file failed for want of room";
            }
            judge(batch_, outcomes, threads_, true);
            if (HasFailure())
                break;
        }
        std::printf("batch %s on %d thread(s), %s: %ld calls, points tried: %ld\n", nameOf(batch_.way), threads_,
                    how == Fault::fail ? "ENOSPC" : "half", dry, tried);
        total += tried;
        if (HasFailure())
            break;
    }
}

// Room for each byte count from none to what the batch writes (every one
// around each file's end, a sample between), then no file left.
TEST_P(FakeBatchDiskFull, RoomForEveryFile) {
    SCOPED_TRACE(std::string(nameOf(batch_.way)) + " on " + std::to_string(threads_) + " thread(s)");
    std::vector<size_t> ends;
    size_t need = 0;
    for (int i = 0; i < BatchFiles::kFiles; ++i)
        ends.push_back(need += batch_.result(i).size());
    std::vector<size_t> rooms;
    for (size_t room = 0; room <= need; room += need / 60)
        rooms.push_back(room);
    for (const size_t end : ends)
        for (const size_t room : {end - 1, end, end + 1})
            rooms.push_back(room);
    std::sort(rooms.begin(), rooms.end());
    rooms.erase(std::unique(rooms.begin(), rooms.end()), rooms.end());
    std::vector<size_t> sampled;
    for (size_t i = 0; i < rooms.size(); ++i)
        if (i % static_cast<size_t>(batchStride()) == 0 || rooms[i] >= need)
            sampled.push_back(rooms[i]);
    rooms.swap(sampled);

    long tried = 0;
    for (const size_t room : rooms) {
        SCOPED_TRACE("room for " + std::to_string(room) + " bytes, " + std::to_string(need) + " needed");
        InFake run;
        batch_.setup();
        run.fake().setCapacity(run.fake().used() + room);
        run.fake().arm(0, Fault::none);
        const std::vector<Outcome> outcomes = batch_.outcomes(threads_);
        ++tried;
        if (room == 0) {
            EXPECT_EQ(failures(outcomes), BatchFiles::kFiles) << "done without a byte of room";
        }
        if (room >= need) {
            EXPECT_EQ(failures(outcomes), 0) << "there was room: " << wrongFailures(outcomes);
        }
        judge(batch_, outcomes, threads_, false);
        if (HasFailure())
            break;
    }
    {
        SCOPED_TRACE("no file left");
        InFake run;
        batch_.setup();
        run.fake().setCapacity(UINT64_MAX, run.fake().fileCount());
        run.fake().arm(0, Fault::none);
        const std::vector<Outcome> outcomes = batch_.outcomes(threads_);
        ++tried;
        EXPECT_EQ(failures(outcomes), BatchFiles::kFiles) << "done without a file to write";
        judge(batch_, outcomes, threads_, false);
    }
    std::printf("batch %s on %d thread(s): room tried %ld times\n", nameOf(batch_.way), threads_, tried);
    total += tried;
}

INSTANTIATE_TEST_SUITE_P(BatchDiskFull, FakeBatchDiskFull,
                         ::testing::Combine(::testing::Values(Way::convert, Way::read, Way::writeTo),
                                            ::testing::Values(1, 3)),
                         [](const ::testing::TestParamInfo<std::tuple<Way, int>>& info) {
                             return std::string(nameOf(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) == 1 ? "_one_thread" : "_threads");
                         });

}  // namespace
}  // namespace faulttest
