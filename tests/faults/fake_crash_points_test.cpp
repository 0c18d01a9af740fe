// Crash points in process: each operation and batch runs against the file
// system in memory, once to count its calls, then once per call and per way
// of ending there: stopped dead (the files as a kill leaves them, and as a
// power cut does, only what was synced), the call failing with EIO, and the
// call doing half its work before a full disk. A full disk is then tried at
// every byte of room. After each run the files must still hold the save,
// the status must tell the truth, and the next run must finish the work.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "in_fake.h"

namespace faulttest {
namespace {

using Fault = FakeFiles::Fault;

struct Tally {
    long crash = 0;
    long full = 0;
    long lost = 0;
};
Tally total;

const char* nameOf(Fault how) {
    return how == Fault::stop ? "stop" : how == Fault::fail ? "eio" : "half";
}

// What a kill or a power cut left: nothing lost, no stray but a temporary,
// and the next run, with nothing failing, ignores what was left behind.
void judgeLeft(const Scenario& s, const Data& data, bool killed, const std::string& when) {
    SCOPED_TRACE(when);
    inFake()->arm(0, Fault::none);
    const std::string lost = s.lost(kDir, data);
    if (!lost.empty()) {
        ++total.lost;
        ADD_FAILURE() << "data lost: " << lost;
    }
    EXPECT_EQ(strayEntries(s, kDir, killed), "");
    if (s.nextExport) {
        const auto expected = s.nextExport(kDir, data);
        EXPECT_EQ(runOperation(s, kDir, data), expected.first) << "next run";
        EXPECT_EQ(fileBytes(kDir + "/" + s.other), expected.second) << "next run";
        if (s.op == Op::convert || s.op == Op::convertGba) {
            EXPECT_FALSE(present(kDir + "/" + s.target + ".sav")) << "next run left its work file";
        }
    }
    EXPECT_EQ(inFake()->openCount(), 0u) << "a descriptor left open";
}

class FakeCrashPoints : public ::testing::TestWithParam<size_t> {
protected:
    Data data_ = makeData(24000, 6000, 7);
};

TEST_P(FakeCrashPoints, SaveSurvivesEveryCall) {
    const Scenario& s = scenarios()[GetParam()];
    SCOPED_TRACE(s.name);

    long calls = 0;
    std::vector<std::string> dry;
    {
        InFake run;
        s.setup(kDir, data_);
        run.fake().arm(0, Fault::none);
        ASSERT_EQ(runOperation(s, kDir, data_), RETRON_OK) << "the operation fails without any fault";
        calls = run.fake().calls();
        dry = run.fake().trace();
        EXPECT_EQ(s.promise(kDir, data_, RETRON_OK), "");
        EXPECT_EQ(s.lost(kDir, data_), "");
        EXPECT_EQ(strayEntries(s, kDir, false), "");
        EXPECT_EQ(run.fake().openCount(), 0u) << "a descriptor left open";
        // Done means durable: a power cut right after changes nothing.
        run.fake().powerCut();
        EXPECT_EQ(s.promise(kDir, data_, RETRON_OK), "") << "after a power cut once done";
    }
    // The fake must see the operation's writes and what puts them in place,
    // or every point below means nothing.
    const auto seen = [&](const char* call) {
        return std::any_of(dry.begin(), dry.end(), [&](const std::string& c) { return c.rfind(call, 0) == 0; });
    };
    EXPECT_TRUE(seen("write ")) << "no write seen by the fake";
    EXPECT_TRUE(seen("replace ") || seen("placeNew ") || seen("linkNew ") || seen("exchange "))
        << "nothing put in place seen by the fake";
    EXPECT_TRUE(seen("syncFile ") || seen("syncVolume")) << "no sync seen by the fake";

    long tried = 0;
    for (const Fault how : {Fault::stop, Fault::fail, Fault::half}) {
        for (long at = 1; at <= calls; ++at) {
            SCOPED_TRACE(std::string(nameOf(how)) + " at call " + std::to_string(at) + " (" +
                         dry[static_cast<size_t>(at - 1)] + ")");
            // A kill, then a power cut, at the same call.
            for (const bool cut : {false, true}) {
                if (how != Fault::stop && cut)
                    continue;
                InFake run;
                s.setup(kDir, data_);
                run.fake().arm(at, how);
                const int32_t status = runOperation(s, kDir, data_);
                ASSERT_TRUE(run.fake().faulted()) << "the fault was never injected";
                ++tried;
                if (how == Fault::stop) {
                    if (cut)
                        run.fake().powerCut();
                    judgeLeft(s, data_, true, cut ? "power cut" : "killed");
                } else {
                    EXPECT_EQ(s.promise(kDir, data_, status), "") << "status " << status;
                    EXPECT_EQ(run.fake().openCount(), 0u) << "a descriptor left open";
                    judgeLeft(s, data_, false, "failed");
                }
            }
        }
    }
    std::printf("%s: %ld calls, crash points tried: %ld\n", s.name, calls, tried);
    total.crash += tried;
}


// Room for every byte count from none to enough, and no file left: status
// -2 until there is room and 0 from then on, nothing lost, nothing stray.
TEST_P(FakeCrashPoints, FullDiskAtEveryByte) {
    const Scenario& s = scenarios()[GetParam()];
    SCOPED_TRACE(s.name);
    const Data data = makeData(4000, 6000, 13);
    const size_t need = bytesWritten(s, data);
    long tried = 0;
    // Under the sanitizers every third byte count, and those around the need.
    const size_t stride = kSanitized ? 3 : 1;
    for (size_t room = 0; room <= need + 1; room = room + 1 >= need ? room + 1 : std::min(room + stride, need - 1)) {
        SCOPED_TRACE("room for " + std::to_string(room) + " bytes, " + std::to_string(need) + " needed");
        InFake run;
        s.setup(kDir, data);
        run.fake().setCapacity(run.fake().used() + room);
        run.fake().arm(0, Fault::none);
        const int32_t status = runOperation(s, kDir, data);
        ++tried;
        EXPECT_EQ(status, room >= need ? RETRON_OK : RETRON_ERR_FILE);
        const std::string lost = s.lost(kDir, data);
        if (!lost.empty()) {
            ++total.lost;
            ADD_FAILURE() << "data lost: " << lost;
        }
        EXPECT_EQ(s.promise(kDir, data, status), "") << "status " << status;
        EXPECT_EQ(strayEntries(s, kDir, false), "");
        if (HasFailure())
            break;  // one broken point is enough to read
    }
    {
        SCOPED_TRACE("no file left");
        InFake run;
        s.setup(kDir, data);
        run.fake().setCapacity(UINT64_MAX, run.fake().fileCount());
        run.fake().arm(0, Fault::none);
        const int32_t status = runOperation(s, kDir, data);
        ++tried;
        EXPECT_EQ(status, RETRON_ERR_FILE);
        EXPECT_EQ(s.lost(kDir, data), "");
        EXPECT_EQ(s.promise(kDir, data, status), "") << "status " << status;
        EXPECT_EQ(strayEntries(s, kDir, false), "");
        run.fake().setCapacity(UINT64_MAX);
        // Told before the retry changes the files it is told from.
        const int32_t expected = s.nextExport ? s.nextExport(kDir, data).first : RETRON_OK;
        EXPECT_EQ(runOperation(s, kDir, data), expected) << "retry with room";
        EXPECT_EQ(s.lost(kDir, data), "") << "retry with room";
    }
    std::printf("%s: disk-full points tried: %ld\n", s.name, tried);
    total.full += tried;
}

INSTANTIATE_TEST_SUITE_P(Operations, FakeCrashPoints, ::testing::Range(size_t{0}, scenarios().size()));

// ---- a save changed meanwhile ------------------------------------------------------

// A game saves while its save is converted in place, alone or in a batch:
// another program writes new bytes into the save just before each call of
// the conversion in turn. The new bytes must end up in the save, and a
// conversion that did not convert them says done only when they came after
// the container was in place.
class FakeChangedSave : public ::testing::TestWithParam<bool> {};

TEST_P(FakeChangedSave, NewBytesSurviveAtEveryCall) {
    const bool inBatch = GetParam();
    const Data data = makeData(6000, 2000, 21);
    const Bytes newer = concat(randomBytes(3000, 22), saveLike(4000, 23, kLongestRun));
    const std::string save = kDir + "/game.srm";
    const auto convert = [&] {
        quorvane::WriteOptions options;
        options.compress = true;
        if (!inBatch)
            return quorvane::writeInPlace(save, options);
        return quorvane::writeInPlace(std::vector<std::string>{save}, options).at(0);
    };

    long calls = 0;
    long placedAt = 0;  // the call that put the container in place
    {
        InFake run;
        putFile(save, data.plain);
        run.fake().arm(0, Fault::none);
        ASSERT_TRUE(convert().ok());
        calls = run.fake().calls();
        const std::vector<std::string> dry = run.fake().trace();
        for (size_t i = 0; i < dry.size(); ++i)
            if ((dry[i].rfind("replace ", 0) == 0 || dry[i].rfind("placeNew ", 0) == 0 ||
                 dry[i].rfind("exchange ", 0) == 0) &&
                dry[i].size() > save.size() + 3 &&
                dry[i].compare(dry[i].size() - save.size() - 3, save.size() + 3, "-> " + save) == 0)
                placedAt = static_cast<long>(i) + 1;
    }
    ASSERT_GT(placedAt, 0) << "nothing put in place";

    for (long at = 1; at <= calls; ++at) {
        SCOPED_TRACE("the game saves before call " + std::to_string(at) + " of " + std::to_string(calls));
        InFake run;
        putFile(save, data.plain);
        run.fake().arm(0, Fault::none);
        run.fake().before(at, [&] { run.fake().writeAsOther(save, newer); });
        const quorvane::Outcome o = convert();
        run.fake().before(0, nullptr);
        const auto now = fileBytes(save);
        const Decoded d = decode(save);
        const bool plainNewer = now == newer;
        const bool convertedNewer = d.status == RETRON_OK && d.data == newer;
        EXPECT_TRUE(plainNewer || convertedNewer) << "the game's save is lost: " << show(now);
        const bool done = o.ok() || o.kind == quorvane::Kind::alreadyContainer;
        if (done && plainNewer) {
            EXPECT_GT(at, placedAt) << "said done, but the new bytes were not converted";
        }
        EXPECT_EQ(strayEntries(scenarios()[0], kDir, false), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Alone, FakeChangedSave, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "batch" : "alone"; });

// ---- batches -------------------------------------------------------------------------

// Each batch and way of ending is a test of its own, to run beside the others.
class FakeBatchCrashPoints : public ::testing::TestWithParam<std::tuple<bool, Fault>> {};

TEST_P(FakeBatchCrashPoints, EveryFileSurvivesEveryCall) {
    const BatchFiles batch(kDir + "/batch", std::get<0>(GetParam()));
    const Fault how = std::get<1>(GetParam());
    long calls = 0;
    std::vector<std::string> dry;
    {
        InFake run;
        batch.setup();
        run.fake().arm(0, Fault::none);
        const std::vector<std::string> told = batch.run();
        calls = run.fake().calls();
        dry = run.fake().trace();
        ASSERT_EQ(told.size(), static_cast<size_t>(BatchFiles::kFiles));
        EXPECT_EQ(batch.broken(told), "");
        EXPECT_EQ(batch.lost(), "");
        EXPECT_EQ(std::count(told.begin(), told.end(), "done"), BatchFiles::kFiles);
        run.fake().powerCut();
        EXPECT_EQ(batch.broken(told), "") << "after a power cut once done";
    }

    long tried = 0;
    {
        for (long at = 1; at <= calls; ++at) {
            SCOPED_TRACE(std::string(nameOf(how)) + " at call " + std::to_string(at) + " (" +
                         dry[static_cast<size_t>(at - 1)] + ")");
            for (const bool cut : {false, true}) {
                if (how != Fault::stop && cut)
                    continue;
                InFake run;
                batch.setup();
                run.fake().arm(at, how);
                const std::vector<std::string> told = batch.run();
                ASSERT_TRUE(run.fake().faulted()) << "the fault was never injected";
                ++tried;
                const bool killed = how == Fault::stop;
                run.fake().arm(0, Fault::none);  // the next program's look
                if (cut)
                    run.fake().powerCut();
                const std::string gone = batch.lost();
                if (!gone.empty()) {
                    ++total.lost;
                    ADD_FAILURE() << (cut ? "power cut: " : "") << "data lost: " << gone;
                }
                if (!killed) {
                    EXPECT_EQ(told.size(), static_cast<size_t>(BatchFiles::kFiles));
                    EXPECT_EQ(batch.broken(told), "");
                }
                EXPECT_EQ(batch.strays(killed, true), "");

                // The next batch, with nothing failing, finishes every file.
                const std::vector<std::string> next = batch.run();
                EXPECT_EQ(std::count(next.begin(), next.end(), "done"), BatchFiles::kFiles) << "next run";
                EXPECT_EQ(batch.broken(std::vector<std::string>(BatchFiles::kFiles, "done")), "") << "next run";
                EXPECT_EQ(batch.strays(killed, false), "") << "next run";
                EXPECT_EQ(run.fake().openCount(), 0u) << "a descriptor left open";
            }
        }
    }
    std::printf("batch %s, %s: %ld calls, crash points tried: %ld\n", batch.reading ? "read" : "convert", nameOf(how),
                calls, tried);
    total.crash += tried;
}

INSTANTIATE_TEST_SUITE_P(Batches, FakeBatchCrashPoints,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(Fault::stop, Fault::fail, Fault::half)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, Fault>>& info) {
                             return std::string(std::get<0>(info.param) ? "read_" : "convert_") +
                                    nameOf(std::get<1>(info.param));
                         });

class Figures : public ::testing::Environment {
public:
    void TearDown() override {
        std::printf("in process: crash points tried: %ld, disk-full points tried: %ld, data lost: %ld\n",
                    total.crash, total.full, total.lost);
    }
};

}  // namespace
}  // namespace faulttest

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new faulttest::Figures);
    return RUN_ALL_TESTS();
}
