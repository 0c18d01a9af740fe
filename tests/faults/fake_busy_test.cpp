// Another program holds a save while it is converted in place, alone or in
// a batch: from just before each call of the conversion in turn, another
// conversion holds the save's work file, an emulator has the save open for
// writing, or a program keeps every other open out of it. A conversion that
// began before the holder is done; one the holder came before tells it
// (busy, in use, changed meanwhile) and leaves the save as it was, the
// emulator's open file still the save. Nothing is lost, nothing left, and
// once the holder lets go the next run converts it.
#include <gtest/gtest.h>

#include <cstdio>

#include "in_fake.h"

namespace faulttest {
namespace {

using Hold = FakeFiles::Hold;
using quorvane::Kind;
using quorvane::Outcome;

const char* nameOf(Hold how) {
    return how == Hold::lock ? "lock" : how == Hold::writer ? "writer" : "exclusive";
}

const char* nameOf(Kind kind) {
    switch (kind) {
    case Kind::done: return "done";
    case Kind::alreadyContainer: return "alreadyContainer";
    case Kind::busy: return "busy";
    case Kind::inUse: return "inUse";
    case Kind::changedMeanwhile: return "changedMeanwhile";
    case Kind::systemError: return "systemError";
    default: return "another kind";
    }
}

// The hold, as it came: 0 when it could not be had (the lock or an open was
// the conversion's already), and whether the save still held its plain bytes.
struct Appeared {
    int id = 0;
    bool onPlain = false;
    bool came = false;
};

// Takes the hold on `save` (its work file, for a lock) as it is now.
Appeared appear(FakeFiles& fake, const std::string& save, Hold how, const Bytes& plain) {
    Appeared a;
    a.came = true;
    a.onPlain = fake.bytes(save) == plain;
    a.id = fake.holdAsOther(how == Hold::lock ? quorvane::workFileOf(save) : save, how);
    return a;
}

// What the outcome of the held save must be, "" when it is.
std::string judgeHeld(FakeFiles& fake, const std::string& save, Hold how, const Appeared& a, const Outcome& o) {
    const std::string told = std::string(nameOf(o.kind)) + " (" + o.sentence + ")";
    // Came after the container was in place, or could not be had: no matter.
    if (!a.came || !a.onPlain || a.id == 0)
        return o.kind == Kind::done ? "" : "told " + told + ", though the holder came too late to matter";
    switch (how) {
    case Hold::lock:
    case Hold::exclusive:
        return o.kind == Kind::busy ? "" : "told " + told + " of a save held by another, not busy";
    case Hold::writer:
        if (o.kind != Kind::inUse && o.kind != Kind::changedMeanwhile)
            return "told " + told + " of a save another program opened for writing before it was replaced";
        // Whatever that program writes must land in the save.
        if (!fake.leadsTo(save, a.id))
            return "told " + told + ", but the save's name no longer leads to the file the emulator has open";
        return "";
    }
    return "";
}

// What every run must leave, the holder gone: the save as it was or
// converted, no work file but an empty one a lost race for the lock leaves,
// and the next run converts it.
void judgeAfter(FakeFiles& fake, const std::string& save, const Bytes& plain, const Bytes& container, bool done,
                const quorvane::WriteOptions& options = {}) {
    const auto now = fileBytes(save);
    EXPECT_TRUE(done ? now == container : now == plain) << (done ? "done, but " : "not done, but ") << "the save holds "
                                                         << show(now);
    const std::string work = quorvane::workFileOf(save);
    EXPECT_TRUE(!present(work) || fileBytes(work) == Bytes{}) << "a work file with bytes left beside the save";
    EXPECT_EQ(fake.openCount(), 0u) << "a descriptor left open";
    const Outcome next = quorvane::writeInPlace(save, options);
    EXPECT_FALSE(next.failed()) << "next run: " << next.sentence;
    EXPECT_EQ(fileBytes(save), container) << "next run";
    EXPECT_FALSE(present(work)) << "next run left a work file";
}

long total = 0;

// ---- one save ---------------------------------------------------------------------

// The layer's conversions in place of the crash-point table.
class FakeBusy : public ::testing::TestWithParam<std::tuple<size_t, Hold>> {};

TEST_P(FakeBusy, HolderAtEveryCall) {
    const Scenario& s = scenarios()[std::get<0>(GetParam())];
    const Hold how = std::get<1>(GetParam());
    SCOPED_TRACE(std::string(s.name) + ", held by " + nameOf(how));
    const Data data = makeData(6000, 2000, 31);
    const std::string save = kDir + "/" + s.target;
    quorvane::WriteOptions options;
    options.compress = s.compress;
    if (s.op == Op::convertGba)
        options.layout.system = quorvane::System::gba;
    const Bytes container = s.op == Op::convertGba ? containerOf(gbaBufferOf(data), true)
                                                   : (s.compress ? data.packed : data.stored);

    long calls = 0;
    std::vector<std::string> dry;
    Bytes plain;
    {
        InFake run;
        s.setup(kDir, data);
        plain = *fileBytes(save);
        ASSERT_TRUE(quorvane::writeInPlace(save, options).ok());
        calls = run.fake().calls();
        dry = run.fake().trace();
    }
    long tried = 0, held = 0;
    for (long at = 1; at <= calls + 1; ++at) {
        SCOPED_TRACE("held from before call " + std::to_string(at) + " of " + std::to_string(calls) +
                     (at <= calls ? " (" + dry[static_cast<size_t>(at - 1)] + ")" : ""));
        InFake run;
        s.setup(kDir, data);
        Appeared a;
        run.fake().before(at, [&] { a = appear(run.fake(), save, how, plain); });
        const Outcome o = quorvane::writeInPlace(save, options);
        run.fake().before(0, nullptr);
        ++tried;
        if (at <= calls) {
            ASSERT_TRUE(a.came) << "the holder never came";
        }
        held += a.id != 0 && a.onPlain;
        EXPECT_EQ(judgeHeld(run.fake(), save, how, a, o), "");
        run.fake().letGo(a.id);
        EXPECT_EQ(s.lost(kDir, data), "");
        EXPECT_EQ(s.promise(kDir, data, o.ok() ? RETRON_OK : o.status), "") << "status " << o.status;
        judgeAfter(run.fake(), save, plain, container, o.ok(), options);
        if (HasFailure())
            break;  // one broken point is enough to read
    }
    // A table whose holder never came in time would show nothing.
    EXPECT_GT(held, 0) << "no conversion found its save held";
    std::printf("%s, %s: %ld calls, points tried: %ld, found held: %ld\n", s.name, nameOf(how), calls, tried, held);
    total += tried;
}

std::vector<size_t> inPlaceScenarios() {
    std::vector<size_t> picked;
    for (size_t i = 0; i < scenarios().size(); ++i)
        if (scenarios()[i].op == Op::convert || scenarios()[i].op == Op::convertGba)
            picked.push_back(i);
    return picked;
}

INSTANTIATE_TEST_SUITE_P(Busy, FakeBusy,
                         ::testing::Combine(::testing::ValuesIn(inPlaceScenarios()),
                                            ::testing::Values(Hold::lock, Hold::writer, Hold::exclusive)),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, Hold>>& info) {
                             return std::to_string(std::get<0>(info.param)) + "_" + nameOf(std::get<1>(info.param));
                         });

// ---- batches --------------------------------------------------------------------------

// The batch's saves; the holder takes the one the batch last named before
// the call, so that at every call the hold is on a save being worked on.
class FakeBatchBusy : public ::testing::TestWithParam<std::tuple<int, Hold>> {};

TEST_P(FakeBatchBusy, HolderAtEveryCall) {
    const int threads = std::get<0>(GetParam());
    const Hold how = std::get<1>(GetParam());
    SCOPED_TRACE(std::string("batch on ") + std::to_string(threads) + " thread(s), held by " + nameOf(how));
    const BatchFiles batch(kDir + "/batch", Way::convert);

    long calls = 0;
    {
        InFake run;
        batch.setup();
        const std::vector<Outcome> dry = batch.outcomes(threads);
        calls = run.fake().calls();
        for (const Outcome& o : dry)
            ASSERT_TRUE(o.ok()) << o.sentence;
    }
    long tried = 0, held = 0;
    // With threads the calls come in another order each run: on until the
    // holder no longer comes.
    for (long at = 1;; at += batchStride()) {
        SCOPED_TRACE("held from before call " + std::to_string(at));
        InFake run;
        batch.setup();
        Appeared a;
        int k = -1;
        run.fake().before(at, [&] {
            k = lastGameNamed(run.fake().trace());
            a = appear(run.fake(), batch.game(k), how, batch.data[static_cast<size_t>(k)].plain);
        });
        const std::vector<Outcome> outcomes = batch.outcomes(threads);
        run.fake().before(0, nullptr);
        if (!a.came) {
            EXPECT_GT(at, threads == 1 ? calls : 1) << "the holder never came";
            break;
        }
        ++tried;
        ASSERT_EQ(outcomes.size(), static_cast<size_t>(BatchFiles::kFiles));
        held += a.id != 0 && a.onPlain;
        for (int i = 0; i < BatchFiles::kFiles; ++i) {
            SCOPED_TRACE("game" + std::to_string(i) + (i == k ? ", the one held" : ""));
            const Outcome& o = outcomes[static_cast<size_t>(i)];
            if (i == k) {
                EXPECT_EQ(judgeHeld(run.fake(), batch.game(i), how, a, o), "");
            } else {
                EXPECT_TRUE(o.ok()) << o.sentence;
            }
        }
        run.fake().letGo(a.id);
        EXPECT_EQ(batch.lost(), "");
        EXPECT_EQ(batch.broken(BatchFiles::toldOf(outcomes)), "");
        {
            SCOPED_TRACE("game" + std::to_string(k) + " after the holder let go");
            const Data& d = batch.data[static_cast<size_t>(k)];
            judgeAfter(run.fake(), batch.game(k), d.plain, d.packed, outcomes[static_cast<size_t>(k)].ok());
        }
        EXPECT_EQ(batch.strays(false, false), "");
        if (HasFailure())
            break;
    }
    EXPECT_GT(held, 0) << "no conversion found its save held";
    std::printf("batch on %d thread(s), %s: %ld calls, points tried: %ld, found held: %ld\n", threads, nameOf(how),
                calls, tried, held);
    total += tried;
}

INSTANTIATE_TEST_SUITE_P(BatchBusy, FakeBatchBusy,
                         ::testing::Combine(::testing::Values(1, 3),
                                            ::testing::Values(Hold::lock, Hold::writer, Hold::exclusive)),
                         [](const ::testing::TestParamInfo<std::tuple<int, Hold>>& info) {
                             return std::string(std::get<0>(info.param) == 1 ? "one_thread_" : "threads_") +
                                    nameOf(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace faulttest
